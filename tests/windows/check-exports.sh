#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the export and import tables of VakorDLL.dll with objdump -p:
#   exactly the eight names, undecorated, at ordinals 1..8 in alphabetical order,
#   no DLL imported but KERNEL32.dll and msvcrt.dll,
#   and (objdump -t) no emulated thread-local storage: MinGW's emutls allocates from the
#   heap at each thread's first use and takes a TLS slot of the process.
# Usage: check-exports.sh OBJDUMP DLL        Prints "N passed, M failed".
set -uo pipefail
objdump=$1
dll=$2

passed=0
failed=0
check() {  # check WHAT GOT WANT
    if [ "$2" == "$3" ]; then
        passed=$((passed + 1)); echo "ok   $1"
    else
        failed=$((failed + 1)); printf 'FAIL %s\n  got:  %s\n  want: %s\n' "$1" "$2" "$3"
    fi
}

if ! table=$("$objdump" -p "$dll" 2>&1); then
    echo "FAIL $objdump -p $dll: $table"
    echo "0 passed, 1 failed"
    exit 1
fi

base=$(sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\)$/\1/p' <<<"$table")
check "ordinal base" "$base" "1"
count=$(sed -n '/^Number in:/,/^Table Addresses/s/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-f]*\)$/\1/p' <<<"$table")
check "export address table entries" "$count" "00000008"

# "[Ordinal/Name Pointer] Table" lists each name with its ordinal less the base.
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\(.*\)$/\1 \2/p' \
          <<<"$table" | awk -v base="${base:-0}" '{ print $1 + base, $2 }' | sort -n | paste -sd' ')
check "names and ordinals" "$exports" \
    "1 Vakor_CloseSerialPort 2 Vakor_GetDllVersion 3 Vakor_GetSerialPortPara 4 Vakor_OpenSerialPort 5 Vakor_PassThroughCmd 6 Vakor_Receive 7 Vakor_SetSerialPortPara 8 Vakor_Transmit"
decorated=$(grep -c '@' <<<"$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$table")")
check "decorated names" "$decorated" "0"

imports=$(sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p' <<<"$table" | sort -f | paste -sd' ')
check "imported DLLs" "$imports" "KERNEL32.dll msvcrt.dll"

if ! symbols=$("$objdump" -t "$dll" 2>&1); then
    echo "FAIL $objdump -t $dll: $symbols"
    failed=$((failed + 1))
else
    check "symbols read" "$(grep -c . <<<"$symbols" | awk '{ print ($1 > 100) }')" "1"
    check "emulated TLS symbols" "$(grep -ci emutls <<<"$symbols")" "0"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
