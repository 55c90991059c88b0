#!/usr/bin/env bash
# Makes python3-vakordll from this build tree, checks its fields and files, and unpacks it with
# libvakordll into a root of its own, where consumer.sh runs the module with Debian's python3
# against the package's own vakor-sim.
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
exec "$(dirname "$0")/consumer.sh" python "$work/root" "$work/run" "$python"
