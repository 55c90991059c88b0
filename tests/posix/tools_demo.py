#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""scripts/demo from a clean build directory: its output, its exit status, and that it leaves
nothing running and nothing behind, after a success, a failed pass-through and an interrupt.

usage: tools_demo.py SOURCE_DIR WORK_DIR
"""
import os
import shutil
import signal
import subprocess
import sys

REQUEST = "request: 01 08 00 10 01 02 1A E5"


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def leftovers(tmp):
    """What a demo run left: files in its TMPDIR, processes whose arguments name it."""
    found = [os.path.join(tmp, name) for name in os.listdir(tmp)]
    ps = subprocess.run(["ps", "-eo", "pid=,args="], capture_output=True, text=True).stdout
    found += ["process: " + line.strip() for line in ps.splitlines() if tmp in line and "ps -eo" not in line]
    return found


def run_demo(source, build, tmp, extra, interrupt=None):
    os.makedirs(tmp, exist_ok=True)
    env = dict(os.environ, TMPDIR=tmp)
    env.pop("VAKOR_COM_DIR", None)
    args = [os.path.join(source, "scripts", "demo"), "--build-dir", build, *extra]
    proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    head = ""
    if interrupt is not None:
        # Wait until the demo has printed the simulator's VAKOR_COM_DIR= line (its device is up
        # and the line is in the output), then send the signal. Reading up to that line, not
        # waiting for the link, keeps the signal from landing before the line is printed.
        while True:
            line = proc.stdout.readline()
            head += line
            if line.startswith("VAKOR_COM_DIR="):
                break
            if line == "":
                proc.wait()
                fail("the demo's simulator never came up\n" + head)
        proc.send_signal(interrupt)
    try:
        out, _ = proc.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        fail("scripts/demo did not end within 600 s\n" + head + out)
    return proc.returncode, head + out


def expect(label, status, out, want_status, wanted, tmp):
    problems = []
    if status != want_status:
        problems.append("exit status %d, expected %d" % (status, want_status))
    problems += ["output lacks %r" % w for w in wanted if w not in out]
    problems += ["left behind: " + item for item in leftovers(tmp)]
    if problems:
        fail("%s:\n  %s\n--- output\n%s" % (label, "\n  ".join(problems), out))
    print("ok " + label)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, work = sys.argv[1:]
    shutil.rmtree(work, ignore_errors=True)
    build = os.path.join(work, "build")

    # The first run builds from nothing, as on a fresh checkout.
    tmp = os.path.join(work, "tmp-success")
    status, out = run_demo(source, build, tmp, [])
    expect("success", status, out, 0,
           [REQUEST, "reply:   01 09 00 10 00 01 02 1B E4", "status: 00 (ok)", "data:   01 02",
            "#1 request (8) 01 08 00 10 01 02 1A E5", "#1 reply (9) 01 09 00 10 00 01 02 1B E4",
            "the pass-through succeeded"], tmp)

    tmp = os.path.join(work, "tmp-failure")
    status, out = run_demo(source, build, tmp, ["--", "--status", "5"])
    expect("failed pass-through", status, out, 1,
           [REQUEST, "VAKOR_E_TRANSFER (-1100)", "the pass-through FAILED (vakor exited 1)"], tmp)

    # Interrupted while vakor waits for a delayed reply: the simulator must still be stopped.
    for name, sig, code in (("SIGINT", signal.SIGINT, 130), ("SIGTERM", signal.SIGTERM, 143)):
        tmp = os.path.join(work, "tmp-" + name.lower())
        status, out = run_demo(source, build, tmp, ["--", "--delay", "1000"], interrupt=sig)
        expect("interrupted by " + name, status, out, code, ["VAKOR_COM_DIR="], tmp)

    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
