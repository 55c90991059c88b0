#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Uses an unpacked VakorDLL package the way its users do, against vakor-sim from the same package.
#   consumer.sh cmake      ROOT WORK SOURCE CC   build SOURCE (consumer/) with find_package(VakorDLL)
#   consumer.sh pkg-config ROOT WORK SOURCE CC   build SOURCE/consumer.c with pkg-config's flags
#   consumer.sh tools      ROOT WORK             run the packaged vakor tool
#   consumer.sh python     ROOT WORK PYTHON      run a pass-through with the packaged Python
#                                                module (python3-vakordll, unpacked into ROOT too)
#   consumer.sh cross      ROOT WORK SOURCE TRIPLE
#                                                cross-build SOURCE with TRIPLE-gcc against the
#                                                packages of an ARM board, with find_package and
#                                                with pkg-config: programs for the library's
#                                                machine that need libVakorDLL.so.1 (nothing runs)
# ROOT holds the package's usr/ (dpkg -x); WORK is made afresh. Nothing is taken from the
# build tree: the header, library, CMake package, .pc file and programs all come from ROOT.
set -euo pipefail

mode=${1:?mode}
root=$(cd "${2:?ROOT}" && pwd)
work=${3:?WORK}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

fail() { echo "consumer.sh: FAIL: $*"; exit 1; }

soname_link=$(find "$root" -name libVakorDLL.so.1 -type l | head -n 1)
[ -n "$soname_link" ] || fail "no libVakorDLL.so.1 in $root"
libdir=$(dirname "$soname_link")
prefix=$root/usr
[ -x "$prefix/bin/vakor-sim" ] || fail "no vakor-sim in $prefix/bin"

sim_pid=
stop_sim() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=
    fi
}
trap stop_sim EXIT

start_sim() {
    LD_LIBRARY_PATH=$libdir "$prefix/bin/vakor-sim" --dir "$work/com" --name COM1 \
        --ready-file "$work/sim.ready" --log "$work/sim.log" >"$work/sim.out" 2>&1 &
    sim_pid=$!
    for _ in $(seq 100); do
        [ -f "$work/sim.ready" ] && return 0
        kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.out"; fail "vakor-sim exited"; }
        sleep 0.1
    done
    fail "vakor-sim not ready within 10 s"
}

# The program must load the library from ROOT, not from the build tree or the system.
check_links_root() {
    local program=$1 resolved
    readelf -d "$program" | grep -q 'NEEDED.*\[libVakorDLL\.so\.1\]' || fail "$program does not need libVakorDLL.so.1"
    resolved=$(LD_LIBRARY_PATH=$libdir ldd "$program" | awk '$1 == "libVakorDLL.so.1" { print $3 }')
    [ "$(readlink -f "$resolved")" = "$(readlink -f "$libdir/libVakorDLL.so.1")" ] ||
        fail "$program loads libVakorDLL.so.1 from '$resolved', not from $libdir"
    echo "consumer.sh: $(basename "$program") loads $resolved"
}

run_consumer() {
    local program=$1 output
    check_links_root "$program"
    start_sim
    output=$(VAKOR_COM_DIR=$work/com LD_LIBRARY_PATH=$libdir "$program" COM1 2>&1) || { echo "$output"; fail "consumer exited $?"; }
    echo "$output"
    grep -qx "consumer: PASS" <<<"$output" || fail "consumer did not pass"
    grep -q "01 02" "$work/sim.log" || { cat "$work/sim.log"; fail "the simulator logged no request with the data 01 02"; }
}

case "$mode" in
    cmake)
        source=${4:?SOURCE}; cc=${5:?CC}
        cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE=Release \
              -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
              -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
        found=$(sed -n 's/^VakorDLL_DIR:PATH=//p' "$work/build/CMakeCache.txt")
        case "$found" in "$root"/*) echo "consumer.sh: VakorDLL_DIR=$found" ;; *) fail "find_package found '$found', not the package in $root" ;; esac
        cmake --build "$work/build" --verbose
        run_consumer "$work/build/consumer"
        ;;
    pkg-config)
        source=${4:?SOURCE}; cc=${5:?CC}
        # SYSROOT_DIR puts ROOT before the .pc file's /usr paths; LIBDIR (not PATH) keeps the
        # system's own .pc directories out.
        export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig
        [ "$(pkg-config --modversion vakordll)" = "1.0.0" ] || fail "pkg-config --modversion vakordll"
        cflags=$(pkg-config --cflags vakordll | xargs)
        libs=$(pkg-config --libs vakordll | xargs)
        echo "consumer.sh: cflags '$cflags' libs '$libs'"
        [ "$cflags" = "-I$prefix/include" ] || fail "cflags do not name $prefix/include"
        [[ "$libs" == "-L$libdir -lVakorDLL" ]] || fail "libs do not name $libdir"
        # shellcheck disable=SC2086  # the flags are words
        "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror "$source/consumer.c" $cflags $libs -o "$work/consumer"
        run_consumer "$work/consumer"
        ;;
    tools)
        vakor=$prefix/bin/vakor
        [ -x "$vakor" ] || fail "no vakor in $prefix/bin"
        check_links_root "$vakor"
        out=$(LD_LIBRARY_PATH=$libdir "$vakor" version) || fail "vakor version exited $?"
        echo "$out"
        grep -q "VakorDll 1.0.0" <<<"$out" || fail "vakor version does not print the version text"
        start_sim
        out=$(VAKOR_COM_DIR=$work/com LD_LIBRARY_PATH=$libdir "$vakor" pass COM1 0102 2>&1) || { echo "$out"; fail "vakor pass exited $?"; }
        echo "$out"
        grep -q "status: 00 (ok)" <<<"$out" || fail "vakor pass shows no status 00"
        ;;
    python)
        python=${4:?PYTHON}
        modules=$prefix/lib/python3/dist-packages
        [ -f "$modules/vakordll.py" ] || fail "no vakordll.py in $modules"
        start_sim
        # No VAKOR_LIBRARY: the module finds libVakorDLL.so.1 through the loader, here in ROOT.
        out=$(env -u VAKOR_LIBRARY VAKOR_COM_DIR="$work/com" LD_LIBRARY_PATH="$libdir" PYTHONPATH="$modules" \
              PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import sys, vakordll
root = sys.argv[1]
assert vakordll.__file__.startswith(root), vakordll.__file__
print("version:", vakordll.version())
with vakordll.Port("COM1") as port:
    reply = port.pass_through(b"\x01\x02")
print("reply:", reply.raw.hex(" "))
assert reply.data == b"\x01\x02", reply
maps = sorted({line.split()[-1] for line in open("/proc/self/maps") if "libVakorDLL" in line})
print("library:", maps)
assert maps and all(path.startswith(root) for path in maps), maps
' "$root" 2>&1) || { echo "$out"; fail "the Python caller exited $?"; }
        echo "$out"
        grep -q "01 02" "$work/sim.log" || { cat "$work/sim.log"; fail "the simulator logged no request with the data 01 02"; }
        ;;
    cross)
        source=${4:?SOURCE}; triple=${5:?TRIPLE}
        # The target's compiler; packages and libraries from ROOT (the unpacked packages) and
        # the cross compiler's own sysroot only.
        cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER $triple-gcc)
set(CMAKE_FIND_ROOT_PATH "$root;/usr/$triple")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
        cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
              -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=/usr -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
              -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
        found=$(sed -n 's/^VakorDLL_DIR:PATH=//p' "$work/build/CMakeCache.txt")
        [ "$found" = "$libdir/cmake/VakorDLL" ] || fail "find_package found '$found', not $libdir/cmake/VakorDLL"
        echo "consumer.sh: VakorDLL_DIR=$found"
        cmake --build "$work/build" --verbose
        export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig
        libs=$(pkg-config --libs vakordll | xargs)
        [[ "$libs" == "-L$libdir -lVakorDLL" ]] || fail "libs '$libs' do not name $libdir"
        # shellcheck disable=SC2046,SC2086  # the flags are words
        "$triple-gcc" -std=c11 -Wall -Wextra -Wpedantic -Werror "$source/consumer.c" \
            $(pkg-config --cflags vakordll) $libs -o "$work/consumer-pkg-config"
        # Class, Machine and Flags of readelf -h (the flags without their number).
        machine() { readelf -h "$1" | sed -n 's/^ *\(Class\|Machine\|Flags\): *//p' | sed 's/^0x[0-9a-f]*,* *//' | xargs; }
        want=$(machine "$libdir/libVakorDLL.so.1")
        for program in "$work/build/consumer" "$work/consumer-pkg-config"; do
            got=$(machine "$program")
            [ "$got" = "$want" ] || fail "$program is '$got', the library '$want'"
            readelf -d "$program" | grep -q 'NEEDED.*\[libVakorDLL\.so\.1\]' || fail "$program does not need libVakorDLL.so.1"
            echo "consumer.sh: $(basename "$program"): $got, needs libVakorDLL.so.1"
        done
        ;;
    *) echo "usage: consumer.sh cmake|pkg-config|tools|python|cross ROOT WORK [SOURCE CC | PYTHON | SOURCE TRIPLE]" >&2; exit 2 ;;
esac
echo "consumer.sh: PASS ($mode)"
