#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command with a vakor-sim device linked as COM1 in WORK/com, VAKOR_COM_DIR set for the
# command; the device is stopped when the command ends. Exit status: the command's.
#   with-sim.sh SIM WORK COMMAND [ARG...]
set -uo pipefail
sim=$1 work=$2
shift 2
mkdir -p "$work"
rm -f "$work/sim.ready"
"$sim" --dir "$work/com" --name COM1 --ready-file "$work/sim.ready" --log "$work/sim.log" >"$work/sim.out" 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null' EXIT
for _ in $(seq 100); do
    [ -f "$work/sim.ready" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.out"; echo "with-sim.sh: vakor-sim exited"; exit 1; }
    sleep 0.1
done
[ -f "$work/sim.ready" ] || { echo "with-sim.sh: vakor-sim not ready within 10 s"; exit 1; }
VAKOR_COM_DIR=$work/com "$@"
