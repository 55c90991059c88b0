#!/usr/bin/env bash
# Makes python3-vakordll from this build tree and uses it as its users do: unpacked with
# libvakordll into a root of its own, the module imported by Debian's python3 from there and
# run against the package's own vakor-sim, the library found by the loader's search.
#   python_deb.sh BUILD_DIR LIBVAKORDLL_DEB WORK VERSION MODULE_SOURCE PYTHON
set -euo pipefail
build=${1:?BUILD_DIR} libdeb=${2:?LIBVAKORDLL_DEB} work=${3:?WORK} version=${4:?VERSION}
source_module=${5:?MODULE_SOURCE} python=${6:?PYTHON}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
fail() { echo "python_deb.sh: FAIL: $*"; exit 1; }

cpack --config "$build/CPackPythonConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
deb=$work/out/python3-vakordll_${version}_all.deb
[ -f "$deb" ] || fail "no $(basename "$deb") in $work/out: $(ls "$work/out")"
echo "package: $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = python3-vakordll ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ "$(field Architecture)" = all ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Depends)" = "python3, libvakordll (>= $version)" ] || fail "Depends is '$(field Depends)'"
echo "Depends: $(field Depends)"

# The one file, beside its directories, and the maintainer scripts that compile and clean it.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }')
[ "$files" = "-rw-r--r-- ./usr/lib/python3/dist-packages/vakordll.py" ] || fail "the files are: $files"
controls=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort | xargs)
[ "$controls" = "./control ./md5sums ./postinst ./prerm" ] || fail "the control files are: $controls"

dpkg -x "$libdeb" "$work/root"
dpkg -x "$deb" "$work/root"
cmp "$work/root/usr/lib/python3/dist-packages/vakordll.py" "$source_module" || fail "the packaged module differs"
libdir=$(dirname "$(find "$work/root" -name libVakorDLL.so.1 | head -n 1)")

sim_pid=
trap '[ -n "$sim_pid" ] && { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; }; true' EXIT
LD_LIBRARY_PATH=$libdir "$work/root/usr/bin/vakor-sim" --dir "$work/com" --name COM1 \
    --ready-file "$work/sim.ready" --log "$work/sim.log" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
    [ -f "$work/sim.ready" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.out"; fail "vakor-sim exited"; }
    sleep 0.1
done
[ -f "$work/sim.ready" ] || fail "vakor-sim not ready within 10 s"

# No VAKOR_LIBRARY: the module finds libVakorDLL.so.1 through the loader, here in ROOT.
output=$(env -u VAKOR_LIBRARY VAKOR_COM_DIR="$work/com" LD_LIBRARY_PATH="$libdir" \
    PYTHONPATH="$work/root/usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import sys, vakordll
root = sys.argv[1]
assert vakordll.__file__.startswith(root), vakordll.__file__
print("version:", vakordll.version())
with vakordll.Port("COM1") as port:
    reply = port.pass_through(b"\x01\x02")
print("reply:", reply.raw.hex(" "))
assert reply.data == b"\x01\x02", reply
maps = [line.split()[-1] for line in open("/proc/self/maps") if "libVakorDLL" in line]
print("library:", sorted(set(maps)))
assert maps and all(path.startswith(root) for path in maps), maps
print("python-caller: PASS")
' "$work/root" 2>&1) || { echo "$output"; fail "the Python caller exited $?"; }
echo "$output"
grep -qx "python-caller: PASS" <<<"$output" || fail "the Python caller did not pass"
echo "python_deb.sh: PASS"
