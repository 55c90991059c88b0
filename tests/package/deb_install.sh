#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages into a throwaway root with dpkg (a database of its own: nothing of
# the host's system is touched), upgrades them to the same packages at a higher version
# (deb_next.sh), removes and purges them, and lists the root's files at each step: nothing of the
# packages may be left.
#   deb_install.sh OLD_DIR OLD_VERSION NEW_DIR NEW_VERSION WORK
# OLD_DIR and NEW_DIR hold the four packages of scripts/package --deb at those versions.
#
# The root's database holds, besides ours, copies of the host's entries for the packages ours
# depend on (libc6, python3, ...), so that dpkg checks every relation for real; their files are
# not there. The maintainer scripts run without chroot (the root has no shell); the only ones are
# python3-vakordll's (from dh_python3), which byte-compile the module with py3compile after the
# install and remove the compiled files with py3clean before the removal. Debian's two tools
# know no root but /, so the scripts find in PATH two stand-ins that do the same for the files
# of the package under DPKG_ROOT (which dpkg sets): the compiled file appears in the root, and
# the purge shows that the removal takes it away again.
set -euo pipefail
old_dir=${1:?OLD_DIR} old_version=${2:?OLD_VERSION} new_dir=${3:?NEW_DIR} new_version=${4:?NEW_VERSION}
work=${5:?WORK}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root
admin=$root/var/lib/dpkg
fail() { echo "deb_install.sh: FAIL: $*"; exit 1; }
say() { echo "deb_install.sh: $*"; }

packages=(libvakordll1 libvakordll-dev vakor-tools python3-vakordll)
debs_of() {
    local dir=$1 version=$2 arch
    arch=$(dpkg --print-architecture)
    for p in libvakordll1 libvakordll-dev vakor-tools; do echo "$dir/${p}_${version}_$arch.deb"; done
    echo "$dir/python3-vakordll_${version}_all.deb"
}
mapfile -t old_debs < <(debs_of "$old_dir" "$old_version")
mapfile -t new_debs < <(debs_of "$new_dir" "$new_version")
for deb in "${old_debs[@]}" "${new_debs[@]}"; do [ -f "$deb" ] || fail "no $deb"; done

mkdir -p "$admin"/{info,updates,triggers}
: >"$admin/available"
# The host's entries for what our packages depend on, outside our own.
deps=$(for deb in "${old_debs[@]}" "${new_debs[@]}"; do dpkg-deb -f "$deb" Depends; done | tr ',|' '\n\n' |
       sed -E 's/\(.*//; s/:any//; s/ //g' | grep -v -e '^$' -e vakor | sort -u)
: >"$admin/status"
native=$(dpkg --print-architecture)
for dep in $deps; do
    # The host's native instance (a multiarch host has libc6:i386 too), or an Architecture: all one.
    name=$dep:$native
    dpkg-query -s "$name" >/dev/null 2>&1 || name=$dep
    dpkg-query -s "$name" >>"$admin/status" || fail "$dep is not installed on this host"
    echo >>"$admin/status"
    : >"$admin/info/$(dpkg-query -W -f='${binary:Package}' "$name").list"  # none of its files here
done

mkdir -p "$work/bin"
cat >"$work/bin/py3compile" <<'TOOL'
#!/bin/sh
# py3compile -p PACKAGE under $DPKG_ROOT: each .py file of the package compiled beside itself.
set -e
[ "$1" = -p ] && [ -n "$DPKG_ROOT" ] || { echo "py3compile stand-in: usage -p PACKAGE, DPKG_ROOT set" >&2; exit 2; }
dpkg-query -L "$2" | grep '\.py$' | while read -r f; do
    /usr/bin/python3 -c 'import py_compile, sys; py_compile.compile(sys.argv[1], dfile=sys.argv[2], doraise=True)' \
        "$DPKG_ROOT$f" "$f"
    echo "py3compile stand-in: compiled $f" >&2
done
TOOL
cat >"$work/bin/py3clean" <<'TOOL'
#!/bin/sh
# py3clean -p PACKAGE under $DPKG_ROOT: the compiled files of the package's .py files removed,
# and their __pycache__ directories when empty.
set -e
[ "$1" = -p ] && [ -n "$DPKG_ROOT" ] || { echo "py3clean stand-in: usage -p PACKAGE, DPKG_ROOT set" >&2; exit 2; }
dpkg-query -L "$2" | grep '\.py$' | while read -r f; do
    cache=$DPKG_ROOT$(dirname "$f")/__pycache__
    rm -f "$cache/$(basename "$f" .py)".*.pyc
    rmdir "$cache" 2>/dev/null || true
    echo "py3clean stand-in: cleaned $f" >&2
done
TOOL
chmod +x "$work/bin/py3compile" "$work/bin/py3clean"
export PATH=$work/bin:$PATH
say "the root's database starts with: $(echo $deps)"

not_root=()
[ "$(id -u)" -eq 0 ] || not_root=(--force-not-root)  # the root is ours: no privilege needed
dpkg_root() { dpkg --root="$root" --force-script-chrootless "${not_root[@]}" --log="$work/dpkg.log" "$@"; }
files() { (cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | LC_ALL=C sort); }
state() { dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}${Version}\n' "$1" 2>/dev/null | tr -d ' ' || true; }
check_states() {  # WANTED: "ii1.0.0-1" for each package, or a word per package
    local i=0 want got
    for want in "$@"; do
        got=$(state "${packages[$i]}")
        [ "$got" = "$want" ] || fail "${packages[$i]} is '$got', not '$want'"
        i=$((i + 1))
    done
}

files >"$work/files.before"
say "install $old_version"
dpkg_root -i "${old_debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i $old_version"; }
check_states "ii$old_version" "ii$old_version" "ii$old_version" "ii$old_version"
files >"$work/files.installed"
grep -q '^./usr/lib/python3/dist-packages/__pycache__/vakordll\.cpython-.*\.pyc$' "$work/files.installed" ||
    fail "the postinst compiled no vakordll.py ($(grep -c . "$work/install.log") lines of dpkg's output)"
for path in ./etc/vakordll/ports ./usr/bin/vakor ./usr/bin/vakor-sim ./usr/include/VakorDLL.h \
            ./usr/lib/python3/dist-packages/vakordll.py ./usr/share/man/man1/vakor.1.gz \
            ./usr/share/man/man3/VakorDLL.3.gz; do
    grep -qxF "$path" "$work/files.installed" || fail "$path is not installed"
done
# The installed tool and library work from the root.
libdir=$(dirname "$(find "$root/usr/lib" -name libVakorDLL.so.1)")
out=$(LD_LIBRARY_PATH=$libdir "$root/usr/bin/vakor" version) || fail "vakor version"
grep -q "VakorDll" <<<"$out" || fail "vakor version said '$out'"
# The installed mapping file is comments only: the mapping's check finds nothing wrong in it.
out=$(VAKOR_PORTS=$root/etc/vakordll/ports LD_LIBRARY_PATH=$libdir "$root/usr/bin/vakor" ports --check) ||
    fail "vakor ports --check of the installed /etc/vakordll/ports: $out"
say "$out"

# The administrator maps a port; the upgrade keeps the edit (the conffile is unchanged in the
# new version, so dpkg keeps the edited one without asking).
echo "COM9 tcp://127.0.0.1:4009" >>"$root/etc/vakordll/ports"
edited=$(sha256sum <"$root/etc/vakordll/ports")
say "upgrade to $new_version"
dpkg_root -i "${new_debs[@]}" >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "dpkg -i $new_version"; }
check_states "ii$new_version" "ii$new_version" "ii$new_version" "ii$new_version"
[ "$(sha256sum <"$root/etc/vakordll/ports")" = "$edited" ] || fail "the upgrade lost the edit of /etc/vakordll/ports"
files >"$work/files.upgraded"
# The same files as the first version (the module compiled again by the new postinst).
diff "$work/files.installed" "$work/files.upgraded" || fail "the upgrade changed the list of files"

say "remove"
dpkg_root -r "${packages[@]}" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
# Removed: the library's conffile stays (state rc) until the purge; nothing else.
check_states "rc$new_version" "" "" ""
files >"$work/files.removed"
left=$(comm -13 "$work/files.before" "$work/files.removed" | xargs)
[ "$left" = "./etc ./etc/vakordll ./etc/vakordll/ports" ] || fail "after dpkg -r: $left"
say "after dpkg -r: $left (libvakordll1 in state rc)"

say "purge"
dpkg_root --purge "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
check_states "" "" "" ""
files >"$work/files.purged"
diff "$work/files.before" "$work/files.purged" || fail "dpkg --purge left these files"
ls "$admin/info" | grep -q vakor && fail "dpkg's database still lists files of the packages: $(ls "$admin/info")"
say "after dpkg --purge: the root's files are those before the install ($(wc -l <"$work/files.before") entries)"
echo "deb_install.sh: PASS"
