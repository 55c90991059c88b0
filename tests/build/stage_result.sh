#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How one of scripts/test's stages ended, told again inside the main build's tests so that a
# failed stage is named in ctest's summary: passes when the stage passed, fails with the lines
# of its log that say what failed, is skipped (77) when the stage did not run before this build's
# tests (a developer's own ctest run; scripts/test runs the stages first).
#   stage_result.sh NAME RESULTS_DIR
set -uo pipefail
name=$1
results=$2
if [ ! -f "$results/$name.rc" ]; then
    echo "stage $name did not run before these tests (scripts/test runs it)"
    exit 77
fi
rc=$(cat "$results/$name.rc")
if [ "$rc" = 0 ]; then
    echo "stage $name: passed"
    exit 0
fi
echo "stage $name FAILED (exit $rc); what its log says of the failure:"
# ctest's failed cases, a fuzz target's verdict, a benchmark program that stopped, a build error
grep -E '\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|\((Failed|Timeout|SEGFAULT|Subprocess aborted)\)|FAILED|failed \(exit|error:|ERROR:|stopped after' \
    "$results/$name.log" | tail -40
echo "the whole log: $results/$name.log"
exit 1
