#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The packages of the upgrade test: the four packages of a scripts/package --deb build, made
# again at a higher Debian version from the same files (dpkg-deb -R, the version in the control
# file and in the relations between our packages raised, dpkg-deb -b), without a second build
# from source. The upgrade then runs every part of dpkg's upgrade path on our packages: the old
# maintainer scripts and the new, the files replaced, the edited conffile kept.
#   deb_next.sh FROM_DIR FROM_VERSION NEXT_VERSION OUT_DIR
set -euo pipefail
from=${1:?FROM_DIR} version=${2:?FROM_VERSION} next=${3:?NEXT_VERSION} out=${4:?OUT_DIR}
fail() { echo "deb_next.sh: FAIL: $*"; exit 1; }
rm -rf "$out"
mkdir -p "$out/tree"
count=0
for deb in "$from"/*_"$version"_*.deb; do
    [ -f "$deb" ] || fail "no packages of version $version in $from"
    name=$(basename "$deb")
    tree=$out/tree/${name%.deb}
    dpkg-deb -R "$deb" "$tree"
    # Every mention of the version in the control file: its own Version and the relations to
    # our other packages (= V; >= V, << V.1~), none of which another package's version matches.
    sed -i "s/$(printf '%s' "$version" | sed 's/[.]/[.]/g')/$next/g" "$tree/DEBIAN/control"
    grep -qx "Version: $next" "$tree/DEBIAN/control" || fail "$name: no Version: $next after the edit"
    dpkg-deb --root-owner-group -b "$tree" "$out/${name/_"$version"_/_"$next"_}" >/dev/null
    count=$((count + 1))
done
rm -rf "$out/tree"
[ "$count" -eq 4 ] || fail "$count packages, want 4"
for deb in "$out"/*.deb; do echo "package: $deb ($(dpkg-deb -f "$deb" Version))"; done
echo "deb_next.sh: PASS"
