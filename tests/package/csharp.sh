#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the C# declarations with a caller (Mono's mcs) and runs it under Mono against the
# Linux library and vakor-sim.
#   csharp.sh MCS MONO LIBDIR VAKOR_SIM WORK CALLER.cs DECLARATIONS.cs
set -euo pipefail
mcs=$1 mono=$2 libdir=$3 sim=$4 work=$5 caller=$6 declarations=$7
rm -rf "$work"
mkdir -p "$work"
fail() { echo "csharp.sh: FAIL: $*"; exit 1; }

"$mcs" -warnaserror+ -out:"$work/caller.exe" "$caller" "$declarations" || fail "mcs"

# Mono maps DllImport("VakorDLL.dll") to libVakorDLL.so on the library path.
output=$(LD_LIBRARY_PATH=$libdir "$(dirname "$0")/with-sim.sh" "$sim" "$work" "$mono" "$work/caller.exe" COM1 2>&1) ||
    { echo "$output"; fail "the caller exited $?"; }
echo "$output"
grep -qx "cs-caller: PASS" <<<"$output" || fail "the caller did not pass"
echo "csharp.sh: PASS"
