#!/usr/bin/env bash
# Builds the C# declarations with a caller (Mono's mcs) and runs it under Mono against the
# Linux library and vakor-sim.
#   csharp.sh MCS MONO LIBDIR VAKOR_SIM WORK CALLER.cs DECLARATIONS.cs
set -euo pipefail
mcs=$1 mono=$2 libdir=$3 sim=$4 work=$5 caller=$6 declarations=$7
rm -rf "$work"
mkdir -p "$work"
fail() { echo "csharp.sh: FAIL: $*"; exit 1; }

"$mcs" -warnaserror+ -out:"$work/caller.exe" "$caller" "$declarations" || fail "mcs"

sim_pid=
trap '[ -n "$sim_pid" ] && { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; }; true' EXIT
"$sim" --dir "$work/com" --name COM1 --ready-file "$work/sim.ready" --log "$work/sim.log" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
    [ -f "$work/sim.ready" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.out"; fail "vakor-sim exited"; }
    sleep 0.1
done
[ -f "$work/sim.ready" ] || fail "vakor-sim not ready within 10 s"

# Mono maps DllImport("VakorDLL.dll") to libVakorDLL.so on the library path.
output=$(VAKOR_COM_DIR=$work/com LD_LIBRARY_PATH=$libdir "$mono" "$work/caller.exe" COM1 2>&1) ||
    { echo "$output"; fail "the caller exited $?"; }
echo "$output"
grep -qx "cs-caller: PASS" <<<"$output" || fail "the caller did not pass"
echo "csharp.sh: PASS"
