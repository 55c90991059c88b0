#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The pip-installable forms of the module in a virtual environment of Debian's python3 (python3-venv),
# from the file alone (pip --isolated --no-index: no index, no find-links of the host's
# configuration): the pure wheel (which scripts/package builds from the sdist), installed, run
# against vakor-sim with the library built here, and uninstalled: nothing of vakordll is left.
#   python_venv.sh DIST_DIR VERSION LIBRARY_DIR VAKOR_SIM WORK
set -euo pipefail
dist=${1:?DIST_DIR} version=${2:?VERSION} libdir=${3:?LIBRARY_DIR} sim=${4:?VAKOR_SIM} work=${5:?WORK}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
libdir=$(cd "$libdir" && pwd)
fail() { echo "python_venv.sh: FAIL: $*"; exit 1; }
wheel=$dist/vakordll-$version-py3-none-any.whl
[ -f "$wheel" ] || fail "no $wheel"

/usr/bin/python3 -m venv "$work/venv"
venv_python=$work/venv/bin/python
site=$("$venv_python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
export PYTHONDONTWRITEBYTECODE=1
pip() { "$venv_python" -m pip --isolated --disable-pip-version-check --no-cache-dir "$@"; }
leftovers() { (cd "$site" && find . -iname '*vakordll*' | sort | xargs); }
[ -z "$(leftovers)" ] || fail "the new venv already has $(leftovers)"

# One pass-through with the installed module: it must come from the venv, and load the library of
# this build (no VAKOR_LIBRARY: the system loader's search, here LD_LIBRARY_PATH).
run_module() {
    local what=$1 out
    out=$(env -u VAKOR_LIBRARY LD_LIBRARY_PATH="$libdir" "$(dirname "$0")/with-sim.sh" "$sim" "$work/sim-$what" \
          "$venv_python" -c '
import sys, vakordll
site, libdir, version = sys.argv[1:4]
assert vakordll.__file__.startswith(site + "/vakordll/"), vakordll.__file__
print("module:", vakordll.__file__)
print("version:", vakordll.version())
assert vakordll.version() == "VakorDll " + version, vakordll.version()
with vakordll.Port("COM1") as port:
    reply = port.pass_through(b"\x01\x02")
print("reply:", reply.raw.hex(" "))
assert reply.data == b"\x01\x02", reply
maps = sorted({line.split()[-1] for line in open("/proc/self/maps") if "libVakorDLL" in line})
print("library:", maps)
assert maps and all(path.startswith(libdir + "/") for path in maps), maps
' "$site" "$libdir" "$version" 2>&1) || { echo "$out"; fail "the $what's module exited $?"; }
    echo "$out"
}

echo "python_venv.sh: the wheel $(basename "$wheel")"
pip install --no-index "$wheel" >"$work/install-wheel.log" 2>&1 || { cat "$work/install-wheel.log"; fail "pip install the wheel"; }
pip show -f vakordll >"$work/show-wheel.txt" 2>&1 || fail "pip show: $(cat "$work/show-wheel.txt")"
grep -q "^Version: $version$" "$work/show-wheel.txt" || fail "pip show: $(cat "$work/show-wheel.txt")"
grep -q "License: MIT" "$work/show-wheel.txt" || fail "pip show gives no licence"
run_module wheel
pip uninstall -y vakordll >"$work/uninstall-wheel.log" 2>&1 || { cat "$work/uninstall-wheel.log"; fail "pip uninstall"; }
[ -z "$(leftovers)" ] || fail "after pip uninstall: $(leftovers)"

echo "python_venv.sh: PASS"
