#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles msvc_header.c (VakorDLL.h and checks of its types and declarations) with clang for
# the MSVC targets, as each Visual C++ version in the table reads it, in C and in C++.
#   check-msvc-header.sh CLANG INCLUDE_DIR CHECK.c      Prints "N passed, M failed".
# Visual C++ 6 to 2008 (_MSC_VER below 1600) have no <stdint.h>: those rows compile with no
# standard headers at all (-nostdinc). 2010 and later have it: clang's own stands in. The
# control row shows that -nostdinc really takes <stdint.h> away.
set -uo pipefail
clang=$1 include=$2 check=$3
passed=0
failed=0

# version (-fms-compatibility-version) | headers (none: -nostdinc, own: clang's) | expected
while read -r version headers want name; do
    for target in i686-pc-windows-msvc x86_64-pc-windows-msvc; do
        for language in c89 c++98; do
            flags=(--target="$target" -fms-compatibility-version="$version" -ffreestanding -fsyntax-only
                   -Wall -Wextra -Werror -pedantic-errors)
            [ "$headers" = none ] && flags+=(-nostdinc)
            if [ "$language" = c89 ]; then flags+=(-x c -std=c89); else flags+=(-x c++ -std=c++98); fi
            msc=$(awk -v v="$version" 'BEGIN { split(v, p, "."); printf "%d", p[1] * 100 + p[2] }')
            if output=$("$clang" "${flags[@]}" -DEXPECTED_MSC_VER="$msc" -I "$include" "$check" 2>&1); then
                got=compiles
            else
                got=fails
            fi
            what="$name ($version, $headers headers), $target, $language: $got"
            if [ "$got" = "$want" ]; then
                passed=$((passed + 1)); echo "ok   $what"
            else
                failed=$((failed + 1)); echo "FAIL $what, want $want"; echo "$output" | head -20
            fi
        done
    done
done <<'TABLE'
12.00 none compiles Visual-C++-6
13.10 none compiles Visual-C++-2003
14.00 none compiles Visual-C++-2005
15.00 none compiles Visual-C++-2008
16.00 own  compiles Visual-C++-2010
19.29 own  compiles Visual-C++-2019
16.00 none fails    control:-no-stdint.h-from-2010-on
TABLE
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
