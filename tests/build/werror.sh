#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Where warnings are errors: only where the project checks itself.
#   werror.sh choice SOURCE          scripts/werror against a table of arguments and environments
#   werror.sh configure SOURCE WORK  a user's configure of the release preset (no CI in the
#                                    environment) compiles without -Werror; with
#                                    VAKOR_WERROR=ON the same configure compiles with it
# Prints "werror.sh: PASS" at the end when everything held.
set -uo pipefail
mode=$1 source=$2
failed=0
fail() { echo "FAIL $*"; failed=1; }

case $mode in
choice)
    # arguments | CI | VAKOR_WERROR | printed
    while IFS='|' read -r args ci value want; do
        args=$(echo $args) ci=$(echo $ci) value=$(echo $value) want=$(echo $want)
        env_args=(-u CI -u VAKOR_WERROR)
        [ "$ci" = - ] || env_args+=("CI=$ci")
        [ "$value" = - ] || env_args+=("VAKOR_WERROR=$value")
        [ "$args" = - ] && args=""
        # shellcheck disable=SC2086
        got=$(env "${env_args[@]}" "$source/scripts/werror" $args 2>/dev/null) || got="exit $?"
        if [ "$got" = "$want" ]; then
            echo "ok   scripts/werror $args (CI=$ci VAKOR_WERROR=$value): $got"
        else
            fail "scripts/werror $args (CI=$ci VAKOR_WERROR=$value): got '$got', want '$want'"
        fi
    done <<'TABLE'
-        | -     | -     | OFF
-        | false | -     | OFF
-        | 0     | -     | OFF
-        | true  | -     | ON
-        | 1     | -     | ON
--werror | -     | -     | ON
--werror | -     | OFF   | ON
-        | true  | OFF   | OFF
-        | -     | ON    | ON
-        | -     | on    | ON
-        | -     | 1     | ON
-        | -     | no    | OFF
-        | -     | maybe | exit 2
--bogus  | -     | -     | exit 2
TABLE
    ;;
configure)
    work=$3
    # The release preset as a user runs it, without the tests, tools and benchmarks: only the
    # library's own compile lines are looked at.
    check() {  # check with|without [CMAKE ARGUMENT...]
        local want=$1 dir found=without
        shift
        dir=$work/$want
        rm -rf "$dir" && mkdir -p "$work"
        if ! (cd "$source" && env -u CI -u VAKOR_WERROR cmake --preset release -B "$dir" -DVAKOR_BUILD_TESTS=OFF \
                -DVAKOR_BUILD_TOOLS=OFF "$@") >"$dir.log" 2>&1; then
            cat "$dir.log"
            fail "configure ($*) failed"
            return
        fi
        [ -s "$dir/compile_commands.json" ] || { fail "no compile_commands.json in $dir"; return; }
        grep -q -- '-Werror' "$dir/compile_commands.json" && found=with
        if [ "$found" = "$want" ]; then
            echo "ok   release preset ($*): compiles $found -Werror"
        else
            fail "release preset ($*): compiles $found -Werror, want $want"
        fi
    }
    check without
    check with -DVAKOR_WERROR=ON  # the same check sees -Werror where it is
    ;;
*) echo "usage: werror.sh choice|configure SOURCE [WORK]"; exit 2 ;;
esac
[ $failed -eq 0 ] && echo "werror.sh: PASS"
exit $failed
