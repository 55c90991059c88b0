#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a Pascal caller of the unit VakorDLL.pas with Free Pascal and runs it against the Linux
# library and vakor-sim (the unit's branch for systems other than Windows: cdecl, the SONAME);
# compiles the unit's Windows branch on its own.
#   pascal.sh FPC UNIT_DIR LIBRARY_TREE VAKOR_SIM WORK CALLER.pas [FPC OPTION...]
#     UNIT_DIR holds VakorDLL.pas, LIBRARY_TREE libVakorDLL.so.1 somewhere below it (the source
#     tree and the build, or an unpacked Debian package); FPC OPTION e.g. -Sew (warnings as errors)
set -euo pipefail
fpc=$1 unit_dir=$2 tree=$3 sim=$4 work=$5 caller=$6
shift 6
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "pascal.sh: FAIL: $*"; exit 1; }
[ -f "$unit_dir/VakorDLL.pas" ] || fail "no VakorDLL.pas in $unit_dir"
soname_link=$(find "$tree" -name libVakorDLL.so.1 | head -n 1)
[ -n "$soname_link" ] || fail "no libVakorDLL.so.1 below $tree"
libdir=$(dirname "$soname_link")
rm -rf "$work"
mkdir -p "$work/units"

# The unit's Windows branch (stdcall, VakorDLL.dll) compiles too: the unit alone, with the
# symbol a Windows compiler defines; nothing is linked, the DLL is not here.
mkdir -p "$work/windows-units"
"$fpc" -vw "$@" -dMSWINDOWS -FU"$work/windows-units" "$unit_dir/VakorDLL.pas" || fail "fpc -dMSWINDOWS VakorDLL.pas"

# The unit is compiled from its source into the work directory: nothing is written beside it.
"$fpc" -vw "$@" -Fu"$unit_dir" -FU"$work/units" -Fl"$libdir" -o"$work/caller" "$caller" || fail "fpc"
needed=$(readelf -d "$work/caller" | sed -n 's/.*(NEEDED).*\[\(libVakorDLL[^]]*\)\].*/\1/p')
[ "$needed" = libVakorDLL.so.1 ] || fail "the caller needs '$needed', not the SONAME libVakorDLL.so.1"

output=$(LD_LIBRARY_PATH=$libdir "$here/with-sim.sh" "$sim" "$work" "$work/caller" COM1 2>&1) ||
    { echo "$output"; fail "the caller exited $?"; }
echo "$output"
grep -qx "pascal-caller: PASS" <<<"$output" || fail "the caller did not pass"
echo "pascal.sh: PASS"
