#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds read_timeouts.exe for both architectures and runs each under Wine on COM3 of a
# fresh prefix (wine-harness.sh setup), against device.py. Not part of ctest: it measures.
#   tests/windows/probe/run.sh [RUN]      RUN: a scratch directory (default /tmp/vakor-probe)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
run=$(realpath -m "${1:-/tmp/vakor-probe}")
mkdir -p "$run"
for arch in i686 x86_64; do
    "$arch-w64-mingw32-g++" -O1 -static -o "$run/read_timeouts-$arch.exe" "$here/read_timeouts.cpp"
done
bash "$here/../wine-harness.sh" setup "$run" COM3 >/dev/null
python3 "$here/device.py" "$run/ports/COM3" >"$run/device.log" 2>&1 &
device=$!
trap 'kill $device 2>/dev/null; bash "$here/../wine-harness.sh" cleanup "$run" >/dev/null' EXIT
sleep 0.5
export WINEPREFIX=$run/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
for arch in i686 x86_64; do
    echo "== $arch"
    wine "$run/read_timeouts-$arch.exe" >"$run/$arch.txt" 2>/dev/null </dev/null || true
    tr -d '\r' <"$run/$arch.txt"
done
