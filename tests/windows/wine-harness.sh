#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the Windows programs under Wine, for ctest.
#
#   wine-harness.sh setup   RUN PORT...                  a fresh prefix, COM ports mapped, a persistent wineserver
#   wine-harness.sh run     RUN ARCH PROGRAM [ARG...]    runs PROGRAM in the prefix and judges its summary line
#   wine-harness.sh sim     RUN ARCH SIM PROGRAM PORT... MISSING
#                                                        the same, with a vakor-sim device on each PORT
#   wine-harness.sh exec    RUN ARCH COMMAND [ARG...]    runs a Linux COMMAND with the prefix's environment (it
#                                                        starts its own devices and runs Windows programs) and
#                                                        judges its summary line
#   wine-harness.sh cleanup RUN                          stops the prefix's wineserver, removes the prefix
#
# RUN is a directory of this test run: RUN/prefix (the Wine prefix), RUN/ports/COMn (the
# stable links the registry maps the ports to; each device re-points its link to its own
# pseudo-terminal), RUN/logs.
#
# Wine maps COM ports from HKLM\Software\Wine\Ports when its server starts cold, and gives
# every serial device of the machine that it detects (/dev/ttyS0, here the console) the
# first COM number the registry leaves free. So every number from 1 to 255 is mapped: the
# ports in use to RUN/ports, the rest to a path that does not exist. The machine's own
# device then lands on COM256, which no test opens, and every link is checked before a
# program runs: no test may open or write a real serial port.
set -uo pipefail

die() { echo "harness: FAIL $*"; exit 1; }

[ $# -ge 2 ] || die "usage: wine-harness.sh setup|run|sim|cleanup RUN ..."
command=$1
run=$(realpath -m "$2")
shift 2

export WINEPREFIX=$run/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
ports_dir=$run/ports
absent_dir=$run/absent  # never created: the target of every unused COM number
logs=$run/logs
# The server stays while the tests run, and goes by itself this long after its last client
# should the cleanup never come (an interrupted ctest).
linger=600

start_server() { wineserver -p$linger </dev/null >/dev/null 2>&1 || true; }
stop_server() { [ -d "$WINEPREFIX" ] && wineserver -k >/dev/null 2>&1; return 0; }

# Every COM number 1..255 must lead into this run's directory: to RUN/ports/COMn for a port
# in use (as the setup recorded them in RUN/ports.list), else to RUN/absent/COMn. Checks
# the links Wine made in dosdevices.
check_mapping() {
    local used n link want bad=0
    used=" $(cat "$run/ports.list" 2>/dev/null) "
    for n in $(seq 1 255); do
        link=$(readlink "$WINEPREFIX/dosdevices/com$n" 2>/dev/null) || link="(none)"
        if [[ $used == *" COM$n "* ]]; then want=$ports_dir/COM$n; else want=$absent_dir/COM$n; fi
        if [ "$link" != "$want" ]; then
            echo "harness: com$n -> $link, want $want"
            bad=1
        fi
    done
    return $bad
}

# Judges a program's output file: exit status 0 and a last summary line "N passed, 0 failed"
# with N > 0. A program that printed no summary ran nothing.
judge() {  # judge ARCH OUTPUT STATUS
    local arch=$1 out=$2 status=$3 summary
    summary=$(tr -d '\r' <"$out" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n 1)
    if [ -z "$summary" ]; then
        if [ "$arch" = i686 ]; then
            die "no summary line (exit status $status): a 32-bit program prints nothing when Wine's 32-bit part (wine32:i386) is missing"
        fi
        die "no summary line (exit status $status)"
    fi
    [ "$status" -eq 0 ] || die "$summary, exit status $status"
    [[ $summary =~ ^([0-9]+)\ passed,\ 0\ failed$ ]] || die "$summary"
    [ "${BASH_REMATCH[1]}" -gt 0 ] || die "$summary: nothing ran"
    echo "harness: PASS $summary"
}

# Runs COMMAND in the prefix (its server up), shows what it printed and judges it.
run_judged() {  # run_judged ARCH NAME COMMAND [ARG...]
    local arch=$1 name=$2-$1 out status
    shift 2
    [ -d "$WINEPREFIX" ] || die "no Wine prefix in $run (the setup test makes it)"
    start_server
    out=$logs/$name.out
    "$@" </dev/null >"$out" 2>"$logs/$name.err"
    status=$?
    tr -d '\r' <"$out"
    if [ -s "$logs/$name.err" ]; then
        echo "--- stderr:"
        cat "$logs/$name.err"
    fi
    judge "$arch" "$out" "$status"
}

# Runs a Windows program from its own directory (where VakorDLL.dll lies beside it).
run_program() {  # run_program ARCH PROGRAM [ARG...]
    local arch=$1 program=$2
    shift 2
    [ -f "$program" ] || die "$program is not built"
    run_judged "$arch" "$(basename "$program" .exe)" \
        sh -c 'cd "$(dirname "$1")" && program=$(basename "$1") && shift && exec wine "$program" "$@"' sh \
        "$program" "$@"
}

case $command in
setup)
    [ $# -ge 1 ] || die "setup: name the ports the tests use"
    stop_server  # a server left by an earlier run of this directory
    rm -rf "$WINEPREFIX" "$ports_dir" "$logs" "$run/ports.list"
    mkdir -p "$ports_dir" "$logs" || die "cannot make $run"
    ready=0
    trap '[ $ready -eq 1 ] || stop_server' EXIT  # a setup that fails leaves no server behind
    start=$(date +%s%N)

    wineboot -i </dev/null >"$logs/wineboot.log" 2>&1 || die "wineboot -i failed (see $logs/wineboot.log)"
    {
        printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
        for n in $(seq 1 255); do
            target=$absent_dir/COM$n
            for p in "$@"; do [ "$p" = "COM$n" ] && target=$ports_dir/COM$n; done
            printf '"COM%d"="%s"\r\n' "$n" "$target"
        done
    } >"$run/ports.reg"
    echo "$*" >"$run/ports.list"
    wine reg import "$run/ports.reg" </dev/null >"$logs/reg.log" 2>&1 || die "reg import failed (see $logs/reg.log)"
    # The mapping is read when the server starts cold: restart it, persistent this time,
    # with its output away from any caller's pipe.
    wineserver -k >/dev/null 2>&1
    wineserver -w >/dev/null 2>&1
    start_server
    wine cmd /c exit </dev/null >>"$logs/wineboot.log" 2>&1
    check_mapping || die "the COM port mapping is not what the tests need"
    echo "harness: com256 -> $(readlink "$WINEPREFIX/dosdevices/com256" 2>/dev/null || echo none) (never opened)"
    ready=1
    echo "harness: PASS prefix ready, ports $* mapped, in $((($(date +%s%N) - start) / 1000000)) ms"
    ;;

run)
    [ $# -ge 2 ] || die "usage: run RUN ARCH PROGRAM [ARG...]"
    check_mapping || die "the COM port mapping changed"
    run_program "$@"
    ;;

sim)
    [ $# -ge 5 ] || die "usage: sim RUN ARCH SIM PROGRAM PORT... MISSING"
    arch=$1 sim=$2 program=$3
    shift 3
    ports=("${@:1:$#-1}")
    missing=${!#}
    [ -x "$sim" ] || die "$sim is not built"
    pids=()
    trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done; wait 2>/dev/null' EXIT
    for port in "${ports[@]}"; do
        log=$logs/sim-$port-$arch
        rm -f "$log.ready"
        # The common rules, after one that makes the device name itself: request data EE
        # get the port's number as the reply's data.
        script=$log.script
        { printf 'EE  data %02X\n' "${port#COM}"; cat "$(dirname "$0")/wintest.script"; } >"$script"
        "$sim" --dir "$ports_dir" --name "$port" --script "$script" --ready-file "$log.ready" --log "$log.log" \
            </dev/null >"$log.out" 2>"$log.err" &
        pids+=($!)
    done
    # Each device writes its ready file once its pseudo-terminal is linked and listening.
    for port in "${ports[@]}"; do
        log=$logs/sim-$port-$arch
        for _ in $(seq 200); do
            [ -e "$log.ready" ] && break
            sleep 0.05
        done
        [ -e "$log.ready" ] || die "vakor-sim on $port did not get ready (see $log.err)"
        echo "harness: $port: $ports_dir/$port -> $(readlink "$ports_dir/$port")"
    done
    # Before any byte is written: each port's chain of links ends at its device's pty, and
    # the missing port leads nowhere.
    check_mapping || die "the COM port mapping changed"
    for port in "${ports[@]}"; do
        n=${port#COM}
        target=$(readlink -f "$WINEPREFIX/dosdevices/com$n")
        [[ $target == /dev/pts/* ]] || die "com$n leads to $target, not to a pseudo-terminal"
    done
    [ ! -e "$WINEPREFIX/dosdevices/com${missing#COM}" ] || die "$missing leads to an existing file"
    # The program reads the devices' logs to tell a late device from a fault of the library.
    VAKOR_WINTEST_SIM_LOGS=$logs VAKOR_WINTEST_ARCH=$arch run_program "$arch" "$program" "${ports[@]}" "$missing"
    ;;

exec)
    [ $# -ge 2 ] || die "usage: exec RUN ARCH COMMAND [ARG...]"
    arch=$1
    shift
    # The command checks each port it uses before writing; the mapping of all of them first.
    check_mapping || die "the COM port mapping changed"
    run_judged "$arch" "$(basename "$1")" "$@"
    ;;

cleanup)
    stop_server
    wineserver -w >/dev/null 2>&1
    rm -rf "$WINEPREFIX"
    echo "harness: PASS wineserver stopped, prefix removed"
    ;;

*) die "unknown command $command" ;;
esac
