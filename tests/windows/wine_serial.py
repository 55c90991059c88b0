#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Windows DLL under Wine with a mapped serial port: `COM3 serial:COM7` beside the DLL.

usage: wine_serial.py WINTEST_EXE VAKOR_SIM RUN ARCH

Run through wine-harness.sh exec, in the prefix its setup made (COM7 mapped to RUN/ports/COM7).
Copies vakor_wintest.exe and the VakorDLL.dll beside it into a directory of its own and
writes VakorDLL.ports beside that DLL: COM3 leads to the serial port COM7, a vakor-sim device
on a pseudo-terminal that this script ends and starts again (on a new pty behind the same
link) when the program asks for it (cue-N.wait, cue-N.go); COM5 is mapped to itself (a port
with no device) and COM6 is a malformed serial line. Then runs the program's serial cases
(--serial). Prints the run's output and a last line "N passed, M failed".
"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_net import Failure, Ready, run_program  # noqa: E402


def main():
    if len(sys.argv) != 5:
        print("usage: wine_serial.py WINTEST_EXE VAKOR_SIM RUN ARCH", file=sys.stderr)
        return 2
    exe, sim, run, arch = sys.argv[1:]
    work = os.path.join(run, "serial-" + arch)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for name in ("vakor_wintest.exe", "VakorDLL.dll"):
        shutil.copy(os.path.join(os.path.dirname(exe), name), work)
    link = os.path.join(run, "ports", "COM7")
    dosdevice = os.path.join(run, "prefix", "dosdevices", "com7")
    device = []
    passed = failed = 0

    def start_device():
        device.append(Ready([sim, "--dir", os.path.dirname(link), "--name", "COM7", "--log",
                             os.path.join(work, "sim-%d.log" % len(device))], os.path.join(work, "COM7.ready")))
        # Before any byte is written: COM7 leads to the device's pseudo-terminal, nothing else.
        target = os.path.realpath(dosdevice)
        if not target.startswith("/dev/pts/"):
            raise Failure("com7 leads to %s, not to a pseudo-terminal" % target)

    def end_device():
        # As an adapter's reset does: the line hangs up, and its name leads nowhere meanwhile.
        device[-1].stop()
        if os.path.lexists(link):
            os.remove(link)

    try:
        start_device()
        lines = ["# a mapped serial port for the Wine tests", "COM3 serial:COM7", "COM5 serial:COM5",
                 "COM6 serial:ports\\COM7"]
        with open(os.path.join(work, "VakorDLL.ports"), "wb") as f:
            f.write(b"\xef\xbb\xbf" + "".join(line + "\r\n" for line in lines).encode())
        env = dict(os.environ)
        env.pop("VAKOR_PORTS", None)
        start = time.monotonic()
        passed, failed = run_program(work, ["--serial", "COM3", "COM7", "COM5", "COM6"], env,
                                     {1: end_device, 2: start_device})
        print("wine_serial: the run took %.1f s" % (time.monotonic() - start))
    except (Failure, KeyError) as e:
        print("FAIL setup: %s" % e)
        failed += 1
    finally:
        for child in device:
            child.stop()
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
