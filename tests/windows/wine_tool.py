#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""vakor.exe under Wine against vakor-sim devices on mapped COM ports.

usage: wine_tool.py VAKOR_EXE VAKOR_SIM RUN PORT...

Run through wine-harness.sh exec, in the prefix its setup made: RUN/ports/COMn are the links
the prefix maps the PORTs to (every other COM number leads nowhere; the machine's own serial
device sits at COM256, which nothing here names). Each case starts the devices it needs,
checks that each port it uses leads to a pseudo-terminal before any byte is written, runs
vakor.exe and checks its exit status, stdout and stderr. Prints "ok NAME" or "FAIL NAME"
per case and a last line "N passed, M failed".
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_net import Failure, Ready, windows_path  # noqa: E402

REQUEST = "01 08 00 10 01 02 1A E5"
ECHO = "01 09 00 10 00 01 02 1B E4"


class Device(Ready):
    """vakor-sim linked as RUN/ports/NAME, ready once its ready file appears."""

    def __init__(self, sim, run, name, options):
        self.log = os.path.join(run, "logs", "tool-%s.log" % name)
        super().__init__([sim, "--dir", os.path.join(run, "ports"), "--name", name, "--log", self.log, *options],
                         os.path.join(run, "logs", "tool-%s.ready" % name))
        # No byte may go anywhere but to this device's pseudo-terminal.
        target = os.path.realpath(os.path.join(os.environ["WINEPREFIX"], "dosdevices", name.lower()))
        if not target.startswith("/dev/pts/"):
            self.stop()
            raise Failure("%s leads to %s, not to a pseudo-terminal" % (name, target))


# A case: the devices it needs (port: vakor-sim options), vakor.exe's arguments, the exit
# status, texts stdout / stderr must hold, texts stdout must not hold, the exact "found:" lines
# of a scan, a check of (stdout, stderr) giving a list of problems, and environment settings
# (TRACE_FILE in a value stands for a trace file of the case, checked by the check too).
def case(devices, args, status, out=(), err=(), not_out=(), exact_found=None, check=None, env=None, not_err=()):
    return dict(devices=devices, args=args, status=status, out=out, err=err, not_out=not_out,
                exact_found=exact_found, check=check, env=env or {}, not_err=not_err)


# vakor.exe's environment: the call trace and a port mapping only where a case asks for them
# (the trace writes to stderr too).
NO_TRACE = {k: v for k, v in os.environ.items() if k not in ("VAKOR_TRACE", "VAKOR_PORTS")}
TRACE_FILE = os.path.join(os.environ.get("TMPDIR", "/tmp"), "vakor-wine-tool-%d.trace" % os.getpid())
# A port mapping as Notepad writes it (a byte-order mark, CR LF), named by VAKOR_PORTS.
MAPPING_FILE = os.path.join(os.environ.get("TMPDIR", "/tmp"), "vakor-wine-tool-%d.ports" % os.getpid())
MAPPING = ("\ufeffCOM5 rfc2217://127.0.0.1:4001\r\nCOM6 tcp://[::1]:4002 19200 7E2\r\n"
           "COM7 ftp://127.0.0.1:21\r\nCOM5 tcp://127.0.0.1:4009\r\n"
           "COM9 serial:COM12\r\nCOM10 serial:ports\\COM12\r\nCOM11 serial:/dev/ttyS0\r\n")


# What vakor.exe's advice never speaks of: the Linux side of the library.
WINDOWS_NEVER = ["VAKOR_COM_DIR", "dialout", "/dev/tty"]

# Mapped serial ports on the Windows layer: COM20 leads to the device COM3 with RS-485
# direction control, COM21 to the same device without it.
RS485_MAPPING_FILE = os.path.join(os.environ.get("TMPDIR", "/tmp"), "vakor-wine-tool-%d.rs485.ports" % os.getpid())
RS485_MAPPING = "COM20 serial:COM3 rs485=toggle delay-after=5\r\nCOM21 serial:COM3\r\n"


def check_trace(wanted, unwanted):
    """What the trace file lacks of `wanted` and has of `unwanted` (or that it is missing)."""
    try:
        with open(TRACE_FILE) as f:
            trace = f.read()
    except FileNotFoundError:
        return ["no trace file %s" % TRACE_FILE]
    return check_texts("the trace", trace, wanted, unwanted)


def toggle_refused(out, err):
    """Wine's serial layer refuses RTS_CONTROL_TOGGLE (SetCommState: error 50): the open
    fails with -1036 and the trace says why."""
    return check_trace([
        'Vakor_OpenSerialPort name="COM20" baud=9600', "-> -1036 VAKOR_E_INVALID_PARAMETER",
        "COM3: the driver refused its RTS toggle (SetCommState with RTS_CONTROL_TOGGLE: error 50)"], [])


def traced_to_file(out, err):
    """The trace file: the header, each call, and the raw reply that failed its check."""
    return check_trace([
        "trace of VakorDll 1.0.0, pid ", 'Vakor_OpenSerialPort name="COM3" baud=9600',
        'Vakor_PassThroughCmd port=', 'command="0102" -> -1001 VAKOR_E_REPLY_CHECK request=' + REQUEST,
        "reply=01 09 00 10 00 01 02 1B E5 (9 bytes)", "Vakor_CloseSerialPort port="], [])


def traced_to_debugger(out, err):
    """Wine shows OutputDebugStringA on its debugstr channel."""
    lines = [line for line in err.splitlines() if "OutputDebugStringA" in line]
    return check_texts("the debugger's output", "\n".join(lines), [
        "trace of VakorDll 1.0.0", 'Vakor_GetSerialPortPara port=', 'name=\\"Baud\\" -> 0 VAKOR_OK value=\\"19200\\"'],
        [])


def ports_json(out, err):
    names = [n for e in json.loads(out) for n in e["names"]]
    return [] if {"COM3", "COM12", "COM255"} <= set(names) else ["COM3, COM12 or COM255 not in %r" % names]


def ports_in_order(out, err):
    """One line per port from SERIALCOMM, in COM order."""
    names = [line.split("  ")[0] for line in out.splitlines()]
    problems = [] if all(n in names for n in ("COM3", "COM12", "COM255")) else ["a mapped port is missing"]
    if names != sorted(names, key=lambda n: int(n[3:]) if n[3:].isdigit() else 0):
        problems.append("not in COM order: %r" % names[:20])
    if not any(line.startswith("COM3  \\Device\\") for line in out.splitlines()):
        problems.append("no device name for COM3")
    return problems


SCAN_FOUND = ["found: COM3 at 19200 8N1: reply %s (status 00)" % ECHO,
              "found: COM3 at 19200 8N2: reply %s (status 00)" % ECHO,
              "found: COM12 at 38400 8N2: reply %s (status 00)" % ECHO]

CASES = {
    "version": case({}, ["version"], 0, out=["VakorDll 1.0.0"]),
    "pass": case({"COM3": []}, ["pass", "COM3", "0102"], 0,
                 out=["request: " + REQUEST, "reply:   " + ECHO, "status: 00 (ok)", "round trip:"]),
    "pass_high_number": case({"COM12": []}, ["pass", "COM12", "0102", "--baud", "115200"], 0, out=["reply:   " + ECHO]),
    "pass_status": case({"COM3": ["--status", "5"]}, ["pass", "COM3", "0102"], 1,
                        err=["VAKOR_E_TRANSFER (-1100)", "the raw reply: vakor send COM3 " + REQUEST + " --recv"],
                        not_out=["reply:"]),
    "pass_silent": case({"COM3": ["--silent"]}, ["pass", "COM3", "0102", "--timeout", "300"], 1,
                        err=["VAKOR_E_NO_REPLY (-1032)"]),
    "pass_repeat": case({"COM3": []}, ["pass", "COM3", "0102", "--repeat", "3"], 0,
                        out=["round trips: 3 ok of 3: min "]),
    "send_recv": case({"COM3": []}, ["send", "COM3", REQUEST, "--recv"], 0,
                      out=["sent:     " + REQUEST + " (8 bytes)", "received: " + ECHO + " (9 bytes)"]),
    "recv_silent": case({"COM3": ["--silent"]}, ["recv", "COM3", "--timeout", "300"], 1,
                        err=["VAKOR_E_TIMEOUT (-1030)"]),
    "get_baud": case({"COM3": []}, ["get", "COM3", "Baud", "--baud", "19200"], 0, out=["19200\n"]),
    "set_timeout": case({"COM3": []}, ["set", "COM3", "Timeout", "1234"], 0, out=["1234\n"]),
    "set_bad_frame": case({"COM3": []}, ["set", "COM3", "Frame", "8X1"], 1, err=["VAKOR_E_PARAMETER (-1050)"]),
    "bad_port_name": case({}, ["pass", "com3", "0102"], 3, err=["VAKOR_E_PORT_NAME (-1053)"]),
    "usage": case({}, ["pass", "COM3"], 2, err=["vakor pass: missing arguments"]),
    # The parser's validators and help, as on Linux: every exit status listed, a malformed value refused.
    "help_statuses": case({}, ["--help"], 0, out=["\n  %-5d" % n for n in (0, 1, 2, 3, 4, 130)]),
    "usage_bad_interval": case({}, ["pass", "COM3", "0102", "--repeat", "2", "--interval", "1s"], 2,
                               err=["vakor pass: --interval: '1s' is not a number from 0 to 3600000\n"]),
    "ports": case({"COM3": [], "COM12": []}, ["ports"], 0, check=ports_in_order),
    "ports_json": case({}, ["ports", "--json"], 0, check=ports_json),
    # Named ports only: under Wine the machine's own serial device is COM256 in the list.
    "scan": case({"COM3": ["--only-baud", "19200"], "COM12": ["--only-baud", "38400", "--only-stop-bits", "2"],
                  "COM255": ["--silent"]},
                 ["scan", "0102", "COM3", "COM12", "COM255", "--baud", "9600,19200,38400", "--frame", "8N1,8N2"], 0,
                 out=["scan: 18 tries on 3 ports, 3 answered"], exact_found=SCAN_FOUND),
    # The library's call trace, switched on in vakor.exe's environment.
    "trace_file": case({"COM3": ["--bad-check"]}, ["pass", "COM3", "0102"], 1, err=["VAKOR_E_REPLY_CHECK"],
                       env={"VAKOR_TRACE": windows_path(TRACE_FILE)}, check=traced_to_file, not_err=["warning"]),
    # A VAKOR_TRACE that the DLL reads as no trace: vakor.exe says why, once.
    "trace_not_a_path": case({}, ["version"], 0, out=["VakorDll 1.0.0"],
                             err=["vakor: warning: VAKOR_TRACE=trace.log gives no trace: it is neither stderr, "
                                  "debug nor a path with a / or \\ in it (a file in the current directory: "
                                  "./trace.log)\n"], env={"VAKOR_TRACE": "trace.log"}),
    "trace_folder": case({}, ["version"], 0, err=[" is a folder\n"],
                         env={"VAKOR_TRACE": windows_path(os.environ.get("TMPDIR", "/tmp"))}),
    "trace_device": case({}, ["version"], 0, err=["VAKOR_TRACE=C:\\Temp\\COM1.log gives no trace: C:\\Temp\\COM1.log "
                                                  "names a device"], env={"VAKOR_TRACE": "C:\\Temp\\COM1.log"}),
    "trace_no_folder": case({}, ["version"], 0, err=["cannot be created: its folder does not exist\n"],
                            env={"VAKOR_TRACE": "C:\\no-such-folder\\vakor.log"}),
    # A Set value the library reads as something else: a warning, and what was set.
    "set_misread": case({"COM3": []}, ["set", "COM3", "Baud", "19200.5"], 0, out=["19200\n"],
                        err=["vakor set: warning: the library reads Baud '19200.5' as 19200 (it ignores '.5' after "
                             "the number); Baud is now 19200\n"]),
    "trace_debug": case({"COM3": []}, ["get", "COM3", "Baud", "--baud", "19200"], 0, out=["19200\n"],
                        env={"VAKOR_TRACE": "debug", "WINEDEBUG": "-all,+debugstr"}, check=traced_to_debugger),
    # The port mapping's names, read by the library's reader as the DLL reads them.
    "ports_mapping": case({}, ["ports"], 0,
                          out=["COM5  rfc2217://127.0.0.1:4001  network port (RFC 2217)\n",
                               "COM6  tcp://[::1]:4002  network port (raw TCP, 19200 7E2)\n",
                               "COM7  -  network port, malformed in the mapping (line 3: ",
                               "COM9  COM12  mapped serial port, ",
                               "COM10  -  mapped serial port, malformed in the mapping (line 6: a serial target with a "
                               "path separator"],
                          not_out=["4009"], env={"VAKOR_PORTS": windows_path(MAPPING_FILE)}),
    "ports_check": case({}, ["ports", "--check"], 4,
                        out=["line 3: COM7: a URL that starts with none of rfc2217://, tcp:// and serial:; every open of "
                             "COM7 fails with -1033\n", "line 4: COM5: a second line for COM5: line 1 for COM5 wins\n",
                             "line 6: COM10: a serial target with a path separator (give a name: COM12); every open "
                             "of COM10 fails with -1033\n",
                             "line 7: COM11: a serial target with a path separator",
                             ": 3 names mapped, 4 faulty lines\n"],
                        env={"VAKOR_PORTS": windows_path(MAPPING_FILE)}),
    "ports_check_unreadable": case({}, ["ports", "--check"], 4, out=["cannot be read: every open fails with"],
                                   env={"VAKOR_PORTS": windows_path(MAPPING_FILE + ".absent")}),
    # The library's reason after the code's name, and advice in Windows' terms or, for a
    # mapped name, the device server's: never VAKOR_COM_DIR, dialout or /dev/ttyS.
    "hint_missing": case({}, ["pass", "COM3x", "0102"], 3,
                         err=["VAKOR_E_PORT_UNAVAILABLE (-1033)", "\n  why: COM3x: ", " (error ",
                              "Device Manager", "VakorDLL.ports beside VakorDLL.dll"],
                         not_err=WINDOWS_NEVER),
    "hint_mapped_stopped": case({}, ["pass", "COM5", "0102"], 3,
                                err=["why: 127.0.0.1:4001: connection refused (nothing listens there)",
                                     "the device server at rfc2217://127.0.0.1:4001 (COM5, line 1 of ",
                                     "'vakor ports --check'"],
                                not_err=WINDOWS_NEVER + ["Device Manager"],
                                env={"VAKOR_PORTS": windows_path(MAPPING_FILE)}),
    "hint_mapped_malformed": case({}, ["pass", "COM7", "0102"], 3,
                                  err=["why: COM7: its mapping line is malformed (", ", line 3): ",
                                       "what to do: fix line 3 of "],
                                  not_err=WINDOWS_NEVER + ["Device Manager"],
                                  env={"VAKOR_PORTS": windows_path(MAPPING_FILE)}),
    "hint_raw_settings": case({}, ["pass", "COM6", "0102"], 3,
                              err=["VAKOR_E_INVALID_PARAMETER (-1036)",
                                   "sets 19200 7E2 for this raw TCP port; asked for 9600 8N1",
                                   "a tcp:// port runs at the settings of its mapping line"],
                              not_err=WINDOWS_NEVER, env={"VAKOR_PORTS": windows_path(MAPPING_FILE)}),
    "rs485_toggle_refused": case({"COM3": []}, ["pass", "COM20", "0102"], 3, err=["VAKOR_E_INVALID_PARAMETER (-1036)"],
                                 env={"VAKOR_PORTS": windows_path(RS485_MAPPING_FILE),
                                      "VAKOR_TRACE": windows_path(TRACE_FILE)}, check=toggle_refused),
    "rs485_none_mapped_serial": case({"COM3": []}, ["pass", "COM21", "0102"], 0, out=["reply:   " + ECHO],
                                     env={"VAKOR_PORTS": windows_path(RS485_MAPPING_FILE)}),
    "scan_silent": case({"COM3": ["--silent"]}, ["scan", "0102", "COM3", "--baud", "115200", "--frame", "8N1"], 1,
                        out=["scan: 1 try on 1 port, 0 answered"], exact_found=[]),
}


def check_texts(label, text, wanted, unwanted):
    return (["%s lacks %r" % (label, w) for w in wanted if w not in text] +
            ["%s has %r" % (label, u) for u in unwanted if u in text])


def run_case(exe, sim, run, c):
    devices = {}
    try:
        for name, options in c["devices"].items():
            devices[name] = Device(sim, run, name, options)
        if os.path.exists(TRACE_FILE):
            os.remove(TRACE_FILE)
        # Output to files, not pipes: when the server starts cold, the programs Wine starts
        # beside the first one (services, the desktop) inherit its output and outlive it, and
        # a reader waiting for the end of a pipe would wait for them.
        with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
            try:
                done = subprocess.run(["wine", os.path.basename(exe), *c["args"]], cwd=os.path.dirname(exe),
                                      env=dict(NO_TRACE, **c["env"]), stdin=subprocess.DEVNULL, stdout=out_file,
                                      stderr=err_file, timeout=120)
            except subprocess.TimeoutExpired:
                raise Failure("vakor.exe %s did not end within 120 s" % " ".join(c["args"]))
            out_file.seek(0)
            err_file.seek(0)
            out = out_file.read().decode(errors="replace").replace("\r\n", "\n")
            err = err_file.read().decode(errors="replace").replace("\r\n", "\n")
        problems = []
        if done.returncode != c["status"]:
            problems.append("exit status %d, expected %d" % (done.returncode, c["status"]))
        problems += check_texts("stdout", out, c["out"], c["not_out"])
        problems += check_texts("stderr", err, c["err"], c["not_err"])
        if c["exact_found"] is not None:
            found = [line for line in out.splitlines() if line.startswith("found: ")]
            if found != c["exact_found"]:
                problems.append("found %r" % found)
        if c["check"]:
            try:
                problems += c["check"](out, err)
            except (ValueError, KeyError, TypeError) as e:
                problems.append("%r" % e)
        if problems:
            raise Failure("vakor.exe %s\n       %s\n--- stdout\n%s--- stderr\n%s"
                          % (" ".join(c["args"]), "\n       ".join(problems), out, err))
    finally:
        for d in devices.values():
            d.stop()
        if os.path.exists(TRACE_FILE):
            os.remove(TRACE_FILE)


def main():
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    exe, sim, run = (os.path.abspath(a) for a in sys.argv[1:4])
    mapped = set(sys.argv[4:])
    with open(MAPPING_FILE, "w", encoding="utf-8", newline="") as f:
        f.write(MAPPING)
    with open(RS485_MAPPING_FILE, "w", encoding="utf-8", newline="") as f:
        f.write(RS485_MAPPING)
    passed = failed = 0
    for name, c in CASES.items():
        unmapped = set(c["devices"]) - mapped
        try:
            if unmapped:
                raise Failure("uses ports the prefix does not map: %s" % sorted(unmapped))
            run_case(exe, sim, run, c)
            passed += 1
            print("ok   %s" % name)
        except Failure as e:
            failed += 1
            print("FAIL %s: %s" % (name, e))
        sys.stdout.flush()
    os.remove(MAPPING_FILE)
    os.remove(RS485_MAPPING_FILE)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
