#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Windows DLL under Wine against ser2net: ports behind a network device server.

usage: wine_net.py WINTEST_EXE VAKOR_NETTEST VAKOR_SIM RUN ARCH

Run through wine-harness.sh exec, in the prefix its setup made. Copies vakor_wintest.exe and
the VakorDLL.dll beside it into a directory of its own and writes VakorDLL.ports beside that
DLL (with a byte-order mark and CR LF line ends, as Notepad writes it), leading COM20 to
ser2net's RFC 2217 accepter on 127.0.0.1 and COM21 to its raw TCP accepter on ::1 (each with a
vakor-sim device on a pseudo-terminal as its serial end), COM22 to a malformed line, COM23 to a
port nothing listens on and COM24 to a server of our own that resets the connection in the
middle of a reply, COM26 to the raw TCP accepter again with reply=length gap=400, COM27 to
COM31 to an RFC 2217 accepter whose device answers by wintest.script (the table of reply ends,
each name with other options), and COM25 to a third ser2net that this script stops (SIGSTOP), resumes,
ends and starts again on the same port, and ends for good, each when the program asks for it
(it writes cue-N.wait and waits for cue-N.go). Wine's Winsock reaches the host's loopback.
Then runs the program's network cases (--net), and its unreadable-mapping case with
VAKOR_PORTS naming a missing file. Nothing leaves 127.0.0.1 and ::1. Prints each run's output
and a last line "N passed, M failed".
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time


class Failure(Exception):
    pass


class Ready:
    """A child that prints NAME=VALUE lines and READY (vakor-nettest), or writes a ready file (vakor-sim)."""

    def __init__(self, argv, ready_file, timeout=20):
        if os.path.exists(ready_file):
            os.remove(ready_file)
        self.proc = subprocess.Popen(argv + ["--ready-file", ready_file], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while not os.path.exists(ready_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise Failure("%s did not get ready" % " ".join(argv[:2]))
            time.sleep(0.02)
        with open(ready_file) as f:
            self.values = dict(line.strip().split("=", 1) for line in f if "=" in line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def free_port():
    """A port on 127.0.0.1 that nothing listens on (bound, then closed again)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def windows_path(path):
    """The Wine drive Z: is the host's root."""
    return "Z:" + path.replace("/", "\\")


def run_program(work, args, env, cues=None):
    """Runs vakor_wintest.exe; cues[n] is called when it writes cue-N.wait, then cue-N.go is made."""
    with open(os.path.join(work, "program.out"), "wb") as out_file:
        proc = subprocess.Popen(["wine", "vakor_wintest.exe", *args], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=out_file, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 150
        done = set()
        while proc.poll() is None:
            for n, action in (cues or {}).items():
                if n not in done and os.path.exists(os.path.join(work, "cue-%d.wait" % n)):
                    action()
                    done.add(n)
                    open(os.path.join(work, "cue-%d.go" % n), "w").close()
            if time.monotonic() > deadline:
                proc.kill()
                proc.wait()
                raise Failure("vakor_wintest %s did not end within 150 s" % args[0])
            time.sleep(0.01)
    with open(os.path.join(work, "program.out"), "rb") as f:
        text = f.read().decode("utf-8", "replace").replace("\r", "")
    print(text, end="" if text.endswith("\n") else "\n")
    found = re.findall(r"^(\d+) passed, (\d+) failed$", text, re.M)
    if not found:
        raise Failure("vakor_wintest %s printed no summary (exit status %d)" % (args[0], proc.returncode))
    passed, failed = (int(n) for n in found[-1])
    if proc.returncode != 0 and failed == 0:
        failed = 1
    return passed, failed


# The mapped names of the table of reply ends, and their options.
ENDS = [("COM27", "reply=length gap=400"), ("COM28", "reply=length"), ("COM29", "gap=150"), ("COM30", "gap=20"),
        ("COM31", "")]


def main():
    if len(sys.argv) != 6:
        print("usage: wine_net.py WINTEST_EXE VAKOR_NETTEST VAKOR_SIM RUN ARCH", file=sys.stderr)
        return 2
    exe, nettest, sim, run, arch = sys.argv[1:]
    work = os.path.join(run, "net-" + arch)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "devices"))
    for name in ("vakor_wintest.exe", "VakorDLL.dll"):
        shutil.copy(os.path.join(os.path.dirname(exe), name), work)
    children = []
    lost = []
    passed = failed = 0
    try:
        # Each accepter its own device: ser2net needs a moment between clients of one device.
        for name in ("COM1", "COM2", "COM3"):
            children.append(Ready([sim, "--dir", os.path.join(work, "devices"), "--name", name, "--log",
                                   os.path.join(work, "sim-%s.log" % name)], os.path.join(work, name + ".ready")))
        # The device of the table of reply ends, which answers by the test program's script.
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wintest.script")
        children.append(Ready([sim, "--dir", os.path.join(work, "devices"), "--name", "COM4", "--script", script,
                               "--log", os.path.join(work, "sim-COM4.log")], os.path.join(work, "COM4.ready")))
        ends = Ready([nettest, "ser2net", "--device", os.path.join(work, "devices", "COM4"), "--accepter",
                      "rfc2217-v4"], os.path.join(work, "ends.ready"))
        children.append(ends)
        rfc = Ready([nettest, "ser2net", "--device", os.path.join(work, "devices", "COM1"), "--accepter",
                     "rfc2217-v4"], os.path.join(work, "rfc.ready"))
        children.append(rfc)
        raw = Ready([nettest, "ser2net", "--device", os.path.join(work, "devices", "COM2"), "--accepter", "tcp-v6"],
                    os.path.join(work, "raw.ready"))
        children.append(raw)
        reset = Ready([nettest, "hostile", "reset-mid-reply"], os.path.join(work, "hostile.ready"))
        children.append(reset)
        lost_argv = [nettest, "ser2net", "--device", os.path.join(work, "devices", "COM3"), "--accepter", "rfc2217-v4"]
        lost = [Ready(lost_argv, os.path.join(work, "lost.ready"))]
        lost_url = lost[0].values["rfc2217-v4"]
        lost_port = lost_url.rsplit(":", 1)[1]

        def ser2net_signal(sig):
            os.kill(int(lost[0].values["SER2NET_PID"]), sig)

        def restart():
            lost[0].stop()
            lost[0] = Ready(lost_argv + ["--port", lost_port], os.path.join(work, "lost.ready"))

        cues = {1: lambda: ser2net_signal(signal.SIGSTOP), 2: lambda: ser2net_signal(signal.SIGCONT), 3: restart,
                4: lambda: lost[0].stop()}
        lines = [
            "# network ports for the Wine tests",
            "COM20 %s" % rfc.values["rfc2217-v4"],
            "COM21\t%s 9600 8N1   # raw, on ::1" % raw.values["tcp-v6"],
            "COM22 rfc2217://127.0.0.1",  # malformed: no port
            "COM23 rfc2217://127.0.0.1:%d" % free_port(),
            "COM24 %s" % reset.values["hostile"],
            "COM25 %s" % lost_url,
            "COM26 %s 9600 8N1 reply=length gap=400" % raw.values["tcp-v6"],
        ] + ["%s %s %s" % (name, ends.values["rfc2217-v4"], options) for name, options in ENDS]
        with open(os.path.join(work, "VakorDLL.ports"), "wb") as f:
            f.write(b"\xef\xbb\xbf" + "".join(line + "\r\n" for line in lines).encode())
        env = dict(os.environ)
        env.pop("VAKOR_PORTS", None)
        start = time.monotonic()
        p, f = run_program(work, ["--net", "COM20", "COM21", "COM22", "COM23", "COM24", "COM25", "COM26"] +
                           [name for name, _ in ENDS], env, cues)
        passed, failed = passed + p, failed + f
        env["VAKOR_PORTS"] = windows_path(os.path.join(work, "missing", "VakorDLL.ports"))
        p, f = run_program(work, ["--unreadable", "COM20", "COM3"], env)
        passed, failed = passed + p, failed + f
        print("wine_net: the runs took %.1f s" % (time.monotonic() - start))
    except (Failure, subprocess.TimeoutExpired, KeyError) as e:
        print("FAIL setup: %s" % e)
        failed += 1
    finally:
        for child in reversed(children + lost):
            child.stop()
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
