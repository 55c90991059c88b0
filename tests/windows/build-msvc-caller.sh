#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds vakor_msvc_caller.exe as a Visual C++ program is built, with no Microsoft tool:
# clang for the MSVC target, lld-link, and import libraries in the short-import format made
# by llvm-dlltool (VakorDLL.lib from the build or the package, kernel32.lib here from
# kernel32.def).
#   build-msvc-caller.sh CLANG LLD_LINK DLLTOOL ARCH INCLUDE_DIR LIB_DIR OUT_EXE [CFLAG...]
#     ARCH     i686 or x86_64;  LIB_DIR holds VakorDLL.lib;  CFLAG e.g. -Werror
set -euo pipefail
[ $# -ge 7 ] || { echo "usage: build-msvc-caller.sh CLANG LLD_LINK DLLTOOL ARCH INCLUDE_DIR LIB_DIR OUT_EXE [CFLAG...]" >&2; exit 2; }
clang=$1 lld_link=$2 dlltool=$3 arch=$4 include=$5 libdir=$6 out=$7
shift 7
here=$(cd "$(dirname "$0")" && pwd)
work=$(dirname "$out")/$(basename "$out" .exe).files
rm -rf "$work" && mkdir -p "$work"

case $arch in
    i686) target=i686-pc-windows-msvc machine=i386
          cp "$here/kernel32.def" "$work/kernel32.def"
          kill_at=(-k) ;;  # the decorated names are the symbols; the DLL's names are undecorated
    x86_64) target=x86_64-pc-windows-msvc machine=i386:x86-64
          sed 's/@[0-9]*$//' "$here/kernel32.def" >"$work/kernel32.def"
          kill_at=() ;;
    *) echo "build-msvc-caller.sh: unknown ARCH $arch" >&2; exit 2 ;;
esac
"$dlltool" -m "$machine" "${kill_at[@]}" -d "$work/kernel32.def" -l "$work/kernel32.lib"

# Visual C++ 2008's view of the header: _MSC_VER 1500 and no standard headers at all.
"$clang" --target="$target" -fms-compatibility-version=15.00 -nostdinc -ffreestanding -fno-stack-protector \
    -O2 -Wall -Wextra -Wpedantic "$@" -I "$include" \
    -c "$here/msvc_caller.c" -o "$work/msvc_caller.obj"
"$lld_link" /nologo /entry:caller_main /subsystem:console /nodefaultlib /out:"$out" \
    "$work/msvc_caller.obj" "$libdir/VakorDLL.lib" "$work/kernel32.lib"
