#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The vakor tool against the vakor-sim simulator, one case per run.

usage: tools_cli.py VAKOR VAKOR_SIM CASE

Each case starts its own simulator (when it needs one) in a temporary directory, runs vakor
with VAKOR_COM_DIR pointing there, and checks the exit status, what vakor printed on stdout
and stderr, and what the simulator logged. A failure prints everything needed to see why.
"""
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

REQUEST_0102 = "01 08 00 10 01 02 1A E5"
ECHO_0102 = "01 09 00 10 00 01 02 1B E4"


class Failure(Exception):
    pass


class Simulator:
    """vakor-sim in a directory of its own, stopped with SIGTERM at the end."""

    def __init__(self, program, workdir, options):
        self.dir = os.path.join(workdir, "ports")
        self.log = os.path.join(workdir, "sim.log")
        self.proc = subprocess.Popen([program, "--dir", self.dir, "--log", self.log, *options],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Read the startup lines straight from the pipe (no buffered reader, whose buffer
        # select cannot see) until the VAKOR_COM_DIR line.
        self.startup = []
        pending = b""
        deadline = time.monotonic() + 20
        while not self.startup or not self.startup[-1].startswith("VAKOR_COM_DIR="):
            if b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                self.startup.append(line.decode(errors="replace"))
                continue
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                self.stop()
                raise Failure("vakor-sim printed no VAKOR_COM_DIR line within 20 s: %r" % self.startup)
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                self.stop()
                raise Failure("vakor-sim ended before it was ready: %r" % self.startup)
            pending += chunk
        if self.startup[-1] != "VAKOR_COM_DIR=" + self.dir:
            self.stop()
            raise Failure("vakor-sim announced %r, expected VAKOR_COM_DIR=%s" % (self.startup[-1], self.dir))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except FileNotFoundError:
            return ""


def run_vakor(vakor, args, com_dir, extra_env=None):
    # The library's call trace only where a case asks for it: it writes to stderr too.
    env = {k: v for k, v in os.environ.items() if k != "VAKOR_TRACE"}
    env.update(VAKOR_COM_DIR=com_dir, **(extra_env or {}))
    try:
        done = subprocess.run([vakor, *args], env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as e:
        raise Failure("vakor %s did not end within 60 s" % " ".join(args)) from e
    return done.returncode, done.stdout, done.stderr


# A case: simulator options (None: no simulator; the port directory stays empty), vakor's
# arguments, the exit status, texts that must appear on stdout / stderr / in the simulator's
# log, texts that must not appear on stdout / stderr / in the log, and an optional setup
# step that runs with the simulator's link path before vakor does (its result is kept alive),
# environment variables for vakor, and the least time vakor must take (a generous bound: it
# shows that pauses were made, not how exact they were).
def case(sim, args, status, out=(), err=(), log=(), not_out=(), not_err=(), not_log=(), setup=None, env=None,
         min_seconds=None):
    return dict(sim=sim, args=args, status=status, out=out, err=err, log=log, not_out=not_out,
                not_err=not_err, not_log=not_log, setup=setup, env=env, min_seconds=min_seconds)


def hold_port(link):
    """Another process's hold on the port: the library opens ports exclusively (flock)."""
    f = open(link, "rb", buffering=0)
    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return f


FAST = ["--timeout", "300"]  # for replies that never come: the library's 2500 ms is slow for a test

CASES = {
    # The main job and its decoding.
    "pass_ok": case([], ["pass", "COM1", "0102"], 0,
                    out=["request: " + REQUEST_0102, "reply:   " + ECHO_0102, "length: 9", "code:   10",
                         "status: 00", "data:   01 02", "check:  1B E4", "round trip:"],
                    log=["request (8) " + REQUEST_0102, "reply (9) " + ECHO_0102], not_err=["warning"]),
    "pass_no_data": case([], ["pass", "COM1", ""], 0,
                         out=["request: 01 06 00 10 17 E8", "reply:   01 07 00 10 00 16 E9", "data:   (none)"]),
    "pass_script_data": case(["--script", "@script"], ["pass", "COM1", "0A0B", "--baud", "115200"], 0,
                             out=["data:   C0 FF EE (3 bytes)", "length: 10"]),
    # Text the library reads as 0: a warning, and the text still goes through unchanged.
    "pass_lower_case": case([], ["pass", "COM1", "ab"], 0,
                            out=["request: 01 07 00 10 00 16 E9"],
                            err=["warning: the library reads 'a' at 1, 'b' at 2 as the digit 0"],
                            log=["request (7) 01 07 00 10 00 16 E9"]),
    "pass_space": case([], ["pass", "COM1", "01 02"], 0,
                       out=["request: 01 09 00 10 01 00 02"],
                       err=["warning: the library reads a space or control at 3 as the digit 0"],
                       log=["request (9) 01 09 00 10 01 00 02"]),
    "pass_odd_length": case([], ["pass", "COM1", "ABC"], 0,
                            out=["request: 01 08 00 10 AB 0C BE 41"],
                            err=["the last one makes the byte 0C"], not_err=["warning"]),
    "pass_too_long": case([], ["pass", "COM1", "0" * 499], 1,
                          err=["VAKOR_E_ARGUMENT (-1002)"], not_out=["request:"], not_log=["request ("]),
    "pass_longest": case(["--script", "@script"], ["pass", "COM1", "1" * 498], 0,
                         out=["request: 01 FF 00 10 11 11", "(255 bytes)", "length: 7"],
                         log=["request (255) 01 FF 00 10 11"]),
    # Each failing reply: its code's name on stderr and exit status 1.
    "pass_status": case(["--status", "5"], ["pass", "COM1", "0102"], 1,
                        out=["request: " + REQUEST_0102],
                        err=["VAKOR_E_TRANSFER (-1100): the device reported a nonzero status", "what to do:",
                             "the raw reply: vakor send COM1 " + REQUEST_0102 + " --recv"],
                        not_out=["reply:"], log=["request (8) " + REQUEST_0102]),
    "pass_bad_check": case(["--bad-check"], ["pass", "COM1", "0102"], 1,
                           err=["VAKOR_E_REPLY_CHECK (-1001)"], not_out=["reply:"], not_err=["Vakor_"]),
    # The library's call trace on stderr: the reply that failed its check, raw, in the
    # pass-through's line, between the open's and the close's.
    "trace_failed_reply": case(["--bad-check"], ["pass", "COM1", "0102"], 1,
                               err=["trace of VakorDll 1.0.0, pid ",
                                    "Vakor_OpenSerialPort name=\"COM1\" baud=9600 parity=0 stop_bits=0 data_bits=8 -> ",
                                    "length=4 command=\"0102\" -> -1001 VAKOR_E_REPLY_CHECK request=" + REQUEST_0102
                                    + " (8 bytes) reply=01 09 00 10 00 01 02 1B E5 (9 bytes) (",
                                    "Vakor_CloseSerialPort port=", "-> 0 VAKOR_OK ("],
                               env={"VAKOR_TRACE": "stderr"}),
    "trace_send_recv": case([], ["send", "COM1", REQUEST_0102, "--recv", "--baud", "19200"], 0,
                            err=["Vakor_Transmit port=", "count=8 -> 8 sent=" + REQUEST_0102 + " (8 bytes) (",
                                 "capacity=255 -> 9 received=" + ECHO_0102 + " (9 bytes) ("],
                            env={"VAKOR_TRACE": "stderr"}),
    "pass_bad_length": case(["--bad-length"], ["pass", "COM1", "0102"], 1,
                            err=["VAKOR_E_REPLY_LENGTH (-1055)"], not_out=["reply:"]),
    "pass_pause": case(["--pause", "200"], ["pass", "COM1", "0102"], 1,
                       err=["VAKOR_E_REPLY_LENGTH (-1055)"], not_out=["reply:"]),
    "pass_long_reply": case(["--long"], ["pass", "COM1", "0102"], 1,
                            err=["VAKOR_E_REPLY_LENGTH (-1055)"], not_out=["reply:"]),
    "pass_silent": case(["--silent"], ["pass", "COM1", "0102", *FAST], 1,
                        err=["VAKOR_E_NO_REPLY (-1032): no reply was received"], not_out=["reply:"],
                        log=["request (8) " + REQUEST_0102]),
    # --repeat: the figures, the progress line, failures counted.
    "pass_repeat": case([], ["pass", "COM1", "0102", "--repeat", "5", "--progress"], 0,
                        out=["reply:   " + ECHO_0102, "round trips: 5 ok of 5: min ", "median ", "p95 ", "max "],
                        err=["pass 5/5  failed 0"], not_out=["round trip:"]),
    # The failures over time: the first and the last of each code, and no success after them.
    "pass_repeat_failures": case(["--status", "1"], ["pass", "COM1", "0102", "--repeat", "3"], 1,
                                 out=["round trips: 0 ok of 3"],
                                 err=["3 of 3 failed: VAKOR_E_TRANSFER x3",
                                      "  VAKOR_E_TRANSFER x3: first #1 at 0.000 s, last #3 at ",
                                      " s; no success after it\n"], not_err=["pass 3/3"]),
    # --interval: the pause after each exchange but the last (2 x 400 ms at least).
    "pass_repeat_interval": case([], ["pass", "COM1", "0102", "--repeat", "3", "--interval", "400"], 0,
                                 out=["round trips: 3 ok of 3: min "], log=["#3 reply"], min_seconds=0.8),
    # Raw traffic.
    "send_recv": case([], ["send", "COM1", "01", "08:00:10", "01021ae5", "--recv"], 0,
                      out=["sent:     " + REQUEST_0102 + " (8 bytes)", "received: " + ECHO_0102 + " (9 bytes)"],
                      log=["request (8) " + REQUEST_0102]),
    "send_recv_max": case([], ["send", "COM1", REQUEST_0102, "--recv", "--max", "4"], 0,
                          out=["received: 01 09 00 10 (4 bytes)"]),
    # One byte is "1 byte".
    "send_one_byte": case([], ["send", "COM1", "01"], 0, out=["sent:     01 (1 byte)\n"]),
    "recv_one_byte": case([], ["send", "COM1", REQUEST_0102, "--recv", "--max", "1"], 0,
                          out=["received: 01 (1 byte)\n"]),
    "send_bad_packet": case([], ["send", "COM1", "0108001001021AE6", "--recv", *FAST], 1,
                            out=["sent:     01 08 00 10 01 02 1A E6"], err=["VAKOR_E_TIMEOUT (-1030)"]),
    "recv_silent": case(["--silent"], ["recv", "COM1", *FAST], 1, err=["VAKOR_E_TIMEOUT (-1030)"]),
    # Parameters.
    "get_baud": case([], ["get", "COM1", "Baud", "--baud", "250000"], 0, out=["250000\n"]),
    "get_frame": case([], ["get", "COM1", "Frame", "--frame", "7e2"], 0, out=["7E2\n"]),
    "get_frame_one_and_a_half": case([], ["get", "COM1", "Frame", "--frame", "5N1.5"], 0, out=["5N1.5\n"]),
    "get_timeout": case([], ["get", "COM1", "Timeout", "--timeout", "1234"], 0, out=["1234\n"]),
    "get_default_timeout": case([], ["get", "COM1", "Timeout"], 0, out=["2500\n"]),
    "get_wrong_case": case([], ["get", "COM1", "baud"], 1,
                           err=["VAKOR_E_PARAMETER (-1050)", "Baud, Frame and Timeout"], not_out=["9600"]),
    "set_frame": case([], ["set", "COM1", "Frame", "8o2"], 0, out=["8O2\n"]),
    "set_timeout_wraps": case([], ["set", "COM1", "Timeout", "65537"], 0, out=["1\n"]),
    "set_bad_frame": case([], ["set", "COM1", "Frame", "8X1"], 1, err=["VAKOR_E_PARAMETER (-1050)"]),
    # Ports that cannot be opened: exit status 3 and a hint.
    # The library's reason ("why:", from its trace) after the code's name, then the advice.
    "missing_port": case(None, ["pass", "COM1", "0102"], 3,
                         err=["cannot open COM1: VAKOR_E_PORT_UNAVAILABLE (-1033)", "/COM1 does not exist",
                              "\n  why: ", "/ports/COM1: no such file or directory\n  what to do: "]),
    "port_in_use": case([], ["pass", "COM1", "0102"], 3,
                        err=["VAKOR_E_PORT_UNAVAILABLE (-1033)", "another program holds it",
                             "  process %d (" % os.getpid(), ") holds it open",
                             "/ports/COM1: in use: locked by process %d (" % os.getpid()],
                        not_log=["request ("], setup=hold_port),
    "bad_port_name": case([], ["pass", "com1", "0102"], 3, err=["VAKOR_E_PORT_NAME (-1053)"]),
    "refused_line_settings": case([], ["get", "COM1", "Frame", "--frame", "8N1.5"], 3,
                                  err=["VAKOR_E_INVALID_PARAMETER (-1036)",
                                       "why: the line cannot take one and a half stop bits without 5 data bits"]),
    # The rest of the tool.
    "version": case(None, ["version"], 0, out=["VakorDll 1.0.0\n"]),
    # Every exit status the tool gives, each on a line of its own.
    "help": case(None, ["--help"], 0, out=["usage: vakor COMMAND", "Exit status:", "3    the port could not"] +
                 ["\n  %-5d" % status for status in (0, 1, 2, 3, 4, 130)]),
}

# Usage errors: exit status 2 and a message, before any port is opened (no simulator: the
# port directory is empty, so an open would give 3 instead).
USAGE_ERRORS = {
    "no_command": ([], "vakor: missing command"),
    "unknown_command": (["frob"], "vakor: unknown command 'frob'"),
    "missing_arguments": (["pass", "COM1"], "vakor pass: missing arguments\nusage: vakor pass PORT HEX"),
    "too_many_arguments": (["get", "COM1", "Baud", "x"], "vakor get: too many arguments"),
    "unknown_option": (["pass", "COM1", "0102", "--bogus"], "vakor pass: unknown option '--bogus'"),
    "option_without_value": (["pass", "COM1", "0102", "--baud"], "option '--baud' needs a value"),
    "flag_with_value": (["send", "COM1", "00", "--recv=1"], "option '--recv' takes no value"),
    "option_of_another_command": (["recv", "COM1", "--repeat", "2"], "unknown option '--repeat'"),
    "bad_baud": (["pass", "COM1", "0102", "--baud", "96k"], "--baud: '96k' is not a number from 1 to"),
    "zero_baud": (["pass", "COM1", "0102", "--baud=0"], "--baud: '0' is not a number from 1 to"),
    "bad_frame": (["pass", "COM1", "0102", "--frame", "9N1"], "--frame: '9N1' is not a frame such as 8N1"),
    "bad_frame_stop_bits": (["get", "COM1", "Frame", "--frame", "8N3"], "--frame: '8N3' is not a frame"),
    "timeout_too_big": (["pass", "COM1", "0102", "--timeout", "65536"],
                        "--timeout: '65536' is not a number from 0 to 65535"),
    "repeat_zero": (["pass", "COM1", "0102", "--repeat", "0"], "--repeat: '0' is not a number from 1"),
    "progress_without_repeat": (["pass", "COM1", "0102", "--progress"], "--progress goes with --repeat"),
    "interval_without_repeat": (["pass", "COM1", "0102", "--interval", "100"], "--interval goes with --repeat"),
    "interval_not_a_number": (["pass", "COM1", "0102", "--repeat", "2", "--interval", "1s"],
                              "--interval: '1s' is not a number from 0 to 3600000"),
    "interval_too_big": (["pass", "COM1", "0102", "--repeat", "2", "--interval=3600001"],
                         "--interval: '3600001' is not a number from 0 to 3600000"),
    # An argument that starts with '-' is an option (a text that starts with '-' goes after "--").
    "unknown_short_option": (["pass", "COM1", "-x"], "vakor pass: unknown option '-x'"),
    "ports_flag_with_value": (["ports", "--json=1"], "option '--json' takes no value"),
    "send_not_hex": (["send", "COM1", "0G"], "HEX: 'G' at character 2 is not a hex digit"),
    "send_odd_digits": (["send", "COM1", "010"], "HEX: a byte needs two hex digits"),
    "send_split_byte": (["send", "COM1", "0 1"], "HEX: a byte needs two hex digits (at character 2)"),
    "max_without_recv": (["send", "COM1", "00", "--max", "3"], "--max goes with --recv"),
    "max_too_big": (["recv", "COM1", "--max", "65537"], "--max: '65537' is not a number from 0 to 65536"),
    "help_unknown_command": (["help", "frob"], "vakor help: unknown command 'frob'"),
    "scan_without_hex": (["scan"], "vakor scan: missing arguments\nusage: vakor scan HEX [PORT...]"),
    "scan_bad_baud": (["scan", "0102", "--baud", "9600,,19200"], "--baud: '' is not a number from 1 to"),
    "scan_bad_frame": (["scan", "0102", "--frame", "8N1,9N1"], "--frame: '9N1' is not a frame such as 8N1"),
    "scan_too_long": (["scan", "0" * 499], "HEX: at most 498 characters"),
    "ports_argument": (["ports", "COM1"], "vakor ports: too many arguments"),
}


HELP_COMMANDS = ("pass", "send", "recv", "get", "set", "version", "ports", "scan")


def check_texts(label, text, wanted, unwanted):
    problems = []
    for w in wanted:
        if w not in text:
            problems.append("%s lacks %r" % (label, w))
    for u in unwanted:
        if u in text:
            problems.append("%s has %r" % (label, u))
    return problems


def interrupt_when(proc, log_text, wanted, what):
    """Sends SIGINT to proc once log_text() holds `wanted`; returns what proc printed (stdout,
    stderr). `what` names the awaited event in the failure."""
    deadline = time.monotonic() + 30
    while wanted not in log_text():
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            out, err = proc.communicate()
            raise Failure("no %s: status %s\n%s%s%s" % (what, proc.returncode, out, err, log_text()))
        time.sleep(0.02)
    proc.send_signal(signal.SIGINT)
    try:
        return proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise Failure("%s did not stop within 30 s of SIGINT" % " ".join(proc.args[:2]))


def run_repeat_interrupt(vakor, sim_program, workdir):
    """Ctrl-C during --repeat: the figures so far, then exit status 130."""
    sim = Simulator(sim_program, workdir, [])
    try:
        proc = subprocess.Popen([vakor, "pass", "COM1", "0102", "--repeat", "1000000"],
                                env=dict(os.environ, VAKOR_COM_DIR=sim.dir),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = interrupt_when(proc, sim.log_text, "#3 reply", "third exchange")
        sim.stop()
        match = re.search(r"round trips: (\d+) ok of (\d+): min [\d.]+ ms, median [\d.]+ ms, "
                          r"p95 [\d.]+ ms, max [\d.]+ ms", out)
        problems = []
        if proc.returncode != 130:
            problems.append("exit status %d, expected 130" % proc.returncode)
        if not match or match.group(1) != match.group(2) or int(match.group(1)) < 3:
            problems.append("no figures for the exchanges done")
        if "interrupted after" not in err:
            problems.append("stderr does not say it was interrupted")
        if problems:
            raise Failure("%s\n--- stdout\n%s--- stderr\n%s" % ("\n  ".join(problems), out, err))
    finally:
        sim.stop()


class OutageServer:
    """A raw TCP device server on the loopback that answers the request for 0102 with its
    echo, and after `before` answers goes away (connection closed, nothing listening) for
    `outage` seconds, then listens on the same port again and answers on."""

    def __init__(self, before, outage):
        self.before, self.outage = before, outage
        self.stopping = False
        self.listener = self._listen(0)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _listen(port):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(4)
        listener.settimeout(0.1)
        return listener

    def _answer(self, connection, replies):
        """Answers requests until `replies` are sent (None: until the client goes)."""
        connection.settimeout(0.1)
        request = b""
        sent = 0
        while not self.stopping and (replies is None or sent < replies):
            try:
                chunk = connection.recv(64)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            request += chunk
            while len(request) >= 8:
                request = request[8:]
                connection.sendall(bytes.fromhex(ECHO_0102))
                sent += 1

    def _accept(self):
        while not self.stopping:
            try:
                return self.listener.accept()[0]
            except socket.timeout:
                continue
        return None

    def _serve(self):
        connection = self._accept()
        if connection is None:
            return
        self._answer(connection, self.before)
        connection.close()
        self.listener.close()
        time.sleep(self.outage)
        self.listener = self._listen(self.port)
        while not self.stopping:
            connection = self._accept()
            if connection is not None:
                self._answer(connection, None)
                connection.close()

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.listener.close()


def run_repeat_outage(vakor, sim_program, workdir):
    """--repeat with --interval through an outage of the device server: the failures are
    counted by code with the first and the last of them, and the first success after them."""
    server = OutageServer(before=3, outage=1.0)
    mapping = os.path.join(workdir, "ports.map")
    with open(mapping, "w") as f:
        f.write("COM9 tcp://127.0.0.1:%d\n" % server.port)
    try:
        status, out, err = run_vakor(vakor, ["pass", "COM9", "0102", "--repeat", "16", "--interval", "150",
                                             "--timeout", "300"], workdir, {"VAKOR_PORTS": mapping})
    finally:
        server.stop()
    spans = re.findall(r"^  (\S+) x(\d+): first #(\d+) at [\d.]+ s, last #(\d+) at [\d.]+ s; "
                       r"ok again at #(\d+) \([\d.]+ s\)$", err, flags=re.M)
    summary = re.search(r"vakor pass: (\d+) of 16 failed: ", err)
    problems = []
    if status != 1:
        problems.append("exit status %d, expected 1" % status)
    if not summary or not spans:
        problems.append("no failures by code with a success after them")
    else:
        if sum(int(count) for _, count, _, _, _ in spans) != int(summary.group(1)):
            problems.append("the codes' counts do not add up to the failures")
        # The first exchange succeeds (the server answers 3 before it goes; the third may
        # already see it go); every code's failures end before the first success after them.
        for name, count, first, last, again in spans:
            if not 2 <= int(first) <= int(last) < int(again) <= 16:
                problems.append("%s: first #%s, last #%s, ok again #%s" % (name, first, last, again))
    if "round trips: " not in out or " ok of 16" not in out:
        problems.append("no round-trip figures")
    if problems:
        raise Failure("%s\n--- stdout\n%s--- stderr\n%s" % ("\n  ".join(problems), out, err))


# vakor set with a value the library reads as something else: (NAME, VALUE, what get reads
# back, the warning's text after "the library reads NAME 'VALUE' "; None: no warning).
SET_READINGS = [
    ("Frame", "5N1.5", "5N1", "as 5N1 (only the first three characters count; one and a half stop bits come "
                              "only with an open: --frame 5N1.5); Frame is now 5N1"),
    ("Frame", "8N1x", "8N1", "as 8N1 (only the first three characters count); Frame is now 8N1"),
    ("Frame", "7E2garbage", "7E2", "as 7E2 (only the first three characters count); Frame is now 7E2"),
    ("Baud", "9600x", "9600", "as 9600 (it ignores 'x' after the number); Baud is now 9600"),
    ("Baud", "19200.5", "19200", "as 19200 (it ignores '.5' after the number); Baud is now 19200"),
    ("Baud", "4294977296", "10000", "as 10000 (it keeps the number modulo 2^32); Baud is now 10000"),
    ("Timeout", "65537", "1", "as 1 (it keeps the low 16 bits); Timeout is now 1"),
    ("Timeout", "-1", "65535", "as 65535 (a negative number wraps around); Timeout is now 65535"),
    ("Timeout", "abc", "0", "as 0 (it finds no digits); Timeout is now 0"),
    ("Timeout", "300 ms", "300", "as 300 (it ignores ' ms' after the number); Timeout is now 300"),
    # Read as typed: lower case, white space and a sign before the number, leading zeros.
    ("Frame", "8o2", "8O2", None),
    ("Baud", " 19200", "19200", None),
    ("Baud", "+38400", "38400", None),
    ("Timeout", "0100", "100", None),
]


def run_set_readings(vakor, sim_program, workdir):
    sim = Simulator(sim_program, workdir, [])
    problems = []
    try:
        for name, value, read_back, warning in SET_READINGS:
            status, out, err = run_vakor(vakor, ["set", "COM1", name, value], sim.dir)
            label = "set %s %r" % (name, value)
            if status != 0 or out != read_back + "\n":
                problems.append("%s: status %d, stdout %r" % (label, status, out))
            expected = "vakor set: warning: the library reads %s '%s' %s\n" % (name, value, warning)
            if warning is not None and err != expected:
                problems.append("%s: stderr %r, expected %r" % (label, err, expected))
            if warning is None and err:
                problems.append("%s: stderr %r, expected nothing" % (label, err))
    finally:
        sim.stop()
    if problems:
        raise Failure("\n  ".join(problems))


def run_trace_switch(vakor, sim_program, workdir):
    """A VAKOR_TRACE that the library reads as no trace: one warning saying why; none for a
    value that traces (and the trace is there)."""
    regular = os.path.join(workdir, "regular")
    with open(regular, "w"):
        pass
    fifo = os.path.join(workdir, "fifo")
    os.mkfifo(fifo)
    link = os.path.join(workdir, "link.log")
    os.symlink(regular, link)
    new_file = os.path.join(workdir, "new.log")
    # (value, the reason after "VAKOR_TRACE=VALUE gives no trace: "; None: it traces)
    table = [
        ("1", "it is neither stderr, debug nor a path with a / or \\ in it (a file in the current directory: ./1)"),
        ("yes", "it is neither stderr, debug nor a path"),
        ("trace.log", "(a file in the current directory: ./trace.log)"),
        ("debug", "debug is the Windows debugger's output: on this system it gives no trace"),
        (workdir, workdir + " is a directory"),
        (workdir + "/", workdir + "/ is a directory"),
        (fifo, fifo + " is not a regular file"),
        (link, link + " is a symbolic link, which the library does not follow"),
        (os.path.join(workdir, "absent", "t.log"), "t.log cannot be created: No such file or directory"),
        (regular + "/t.log", "cannot be reached: Not a directory"),
        ("/proc/self/vakor-trace.log", "/proc/self/vakor-trace.log cannot be created: "),
        ("x" * 1024, "it is longer than 1023 characters"),
        ("stderr", None),
        (regular, None),
        (new_file, None),
    ]
    problems = []
    sim = Simulator(sim_program, workdir, [])
    try:
        for value, reason in table:
            # A command that makes several library calls: still one warning.
            status, out, err = run_vakor(vakor, ["get", "COM1", "Baud"], sim.dir, {"VAKOR_TRACE": value})
            label = "VAKOR_TRACE=%r" % value[:60]
            warning = "vakor: warning: VAKOR_TRACE=%s gives no trace: " % value
            if status != 0 or out != "9600\n":
                problems.append("%s: status %d, stdout %r" % (label, status, out))
            if reason is None:
                traced = err if value == "stderr" else open(value).read()
                if "warning" in err or "Vakor_GetSerialPortPara" not in traced:
                    problems.append("%s: stderr %r, trace %r" % (label, err, traced[-200:]))
            elif err.count("warning") != 1 or not err.startswith(warning) or reason not in err:
                problems.append("%s: stderr %r, expected once %r... %r" % (label, err[:300], warning[:80], reason))
    finally:
        sim.stop()
    # The check creates no file where the library would trace to none.
    if os.path.exists(os.path.join(workdir, "absent")):
        problems.append("the check made a directory")
    if problems:
        raise Failure("\n  ".join(problems))


class OneShotServer:
    """A raw TCP server on the loopback that takes one connection, reads the request (or
    waits 0.3 s for one), and closes without answering: the connection is lost under the
    receive."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(10)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            connection = self.listener.accept()[0]
        except OSError:
            return
        connection.settimeout(0.3)  # a request, or 0.3 s of nothing
        try:
            connection.recv(64)
        except OSError:
            pass
        connection.close()

    def stop(self):
        self.listener.close()
        self.thread.join(timeout=5)


# Hints that fit the port: a mapped name speaks of the device server and its mapping line,
# never of /dev/ttyS, VAKOR_COM_DIR or the dialout group; a lost connection or a missing
# reply on a network port speaks of the connection, not the wiring. Each row: the mapping
# line (PORT: the one-shot server's port), vakor's arguments, the exit status, texts stderr
# must hold.
NETWORK_HINTS = [
    ("COM1 tcp://127.0.0.1:1\n", ["pass", "COM1", "0102"], 3,
     ["VAKOR_E_PORT_UNAVAILABLE (-1033)", "why: 127.0.0.1:1: connection refused (nothing listens there)",
      "what to do: check that the device server at tcp://127.0.0.1:1 (COM1, line 1 of @MAP)", "vakor ports --check"]),
    ("# first\nCOM1 rfc2217://127.0.0.1\n", ["pass", "COM1", "0102"], 3,
     ["why: COM1: its mapping line is malformed (@MAP, line 2): ", "what to do: fix line 2 of @MAP (",
      "'vakor ports --check' lists each faulty line"]),
    # Refused before anything connects: nothing listens on port 1, and the code is -1036.
    ("COM1 tcp://127.0.0.1:1 9600 8N1\n", ["pass", "COM1", "0102", "--baud", "19200"], 3,
     ["VAKOR_E_INVALID_PARAMETER (-1036)",
      "why: the mapping line (@MAP, line 1) sets 9600 8N1 for this raw TCP port; asked for 19200 8N1",
      "a tcp:// port runs at the settings of its mapping line"]),
    ("COM1 tcp://127.0.0.1:@PORT\n", ["pass", "COM1", "0102"], 1,
     ["VAKOR_E_NO_REPLY (-1032)", "why: 127.0.0.1:@PORT: the server closed the connection (receiving)",
      "nothing came back through the device server at tcp://127.0.0.1:@PORT", "the connection holds"]),
    # With the trace to stderr the tool has no reason of its own to print, but the trace line
    # says it, and the advice still fits the port.
    ("COM1 tcp://127.0.0.1:@PORT\n", ["pass", "COM1", "0102"], 1,
     ["VAKOR_E_NO_REPLY (-1032)", "step=receive (", ' why="127.0.0.1:@PORT: the server closed the connection (receiving)"',
      "nothing came back through the device server at tcp://127.0.0.1:@PORT"], {"VAKOR_TRACE": "stderr"}),
    ("COM1 tcp://127.0.0.1:@PORT\n", ["recv", "COM1"], 1,
     ["ERROR_DEVICE_NOT_CONNECTED", "why: 127.0.0.1:@PORT: the server closed the connection (receiving)",
      "the connection to the device server at tcp://127.0.0.1:@PORT"]),
]
NOT_FOR_NETWORK = ["/dev/ttyS", "dialout", "VAKOR_COM_DIR", "TX and RX crossed", "wiring", "adapter"]
# A serial: line: the adapter behind the name, never a server or the name's own device.
SERIAL_HINTS = [
    ("COM1 serial:@DIR/no-adapter\n", ["pass", "COM1", "0102"], 3,
     ["VAKOR_E_PORT_UNAVAILABLE (-1033)", "why: @DIR/no-adapter: no such file or directory",
      "what to do: check that @DIR/no-adapter (COM1, line 1 of @MAP) is there (the adapter plugged in"]),
    # RS-485 direction control that a pseudo-terminal cannot give: the reason, and advice on
    # the option rather than on the baud rate and frame.
    ("COM1 serial:@PTY rs485=kernel\n", ["pass", "COM1", "0102"], 3,
     ["VAKOR_E_INVALID_PARAMETER (-1036)", "why: @PTY: this driver has no RS-485 mode",
      "what to do: the line asks for RS-485 direction control (rs485=) that the driver of @PTY (COM1, line 1 of @MAP)",
      "a USB or Ethernet RS-485 converter switches by itself"]),
    ("COM1 serial:@PTY rs485=toggle\n", ["pass", "COM1", "0102"], 3,
     ["why: @PTY: this driver has no RTS line that the library can switch", "(remove rs485=)"]),
]
NOT_FOR_SERIAL = ["device server", "/dev/ttyS", "VAKOR_COM_DIR", "dialout", "COM1 does not exist", "--baud, --frame"]


def run_network_hints(vakor, sim_program, workdir):
    problems = []
    mapping = os.path.join(workdir, "ports.map")
    # vakor's own trace file, where it reads the reasons, goes to TMPDIR and is gone at exit.
    tmpdir = os.path.join(workdir, "tmp")
    os.makedirs(tmpdir)
    rows = [row[:4] + (row[4] if len(row) > 4 else {}, NOT_FOR_NETWORK) for row in NETWORK_HINTS] + \
        [row + ({}, NOT_FOR_SERIAL) for row in SERIAL_HINTS]
    for line, args, status_wanted, wanted, env, unwanted in rows:
        line = line.replace("@DIR", workdir)
        wanted = [w.replace("@DIR", workdir) for w in wanted]
        server = OneShotServer() if "@PORT" in line else None  # only where the line leads to it
        port = str(server.port) if server else ""
        pty_ends = pty.openpty() if "@PTY" in line else None  # a terminal without RS-485 or RTS
        if pty_ends:
            line = line.replace("@PTY", os.ttyname(pty_ends[1]))
            wanted = [w.replace("@PTY", os.ttyname(pty_ends[1])) for w in wanted]
        try:
            with open(mapping, "w") as f:
                f.write(line.replace("@PORT", port))
            status, _, err = run_vakor(vakor, args + ["--timeout", "2000"], workdir,
                                       dict(env, VAKOR_PORTS=mapping, TMPDIR=tmpdir))
        finally:
            if server:
                server.stop()
            if pty_ends:
                for fd in pty_ends:
                    os.close(fd)
        texts = [w.replace("@MAP", mapping).replace("@PORT", port) for w in wanted]
        found = check_texts("stderr", err, texts, unwanted)
        if status != status_wanted:
            found.append("exit status %d, expected %d" % (status, status_wanted))
        if found:
            problems.append("%s %s:\n  %s\n--- stderr\n%s" % (line.strip(), " ".join(args), "\n  ".join(found), err))
    if os.listdir(tmpdir):
        problems.append("vakor left %s in TMPDIR" % os.listdir(tmpdir))
    if problems:
        raise Failure("\n".join(problems))


def run_case(vakor, sim_program, name, workdir):
    if name == "set_readings":
        return run_set_readings(vakor, sim_program, workdir)
    if name == "trace_switch":
        return run_trace_switch(vakor, sim_program, workdir)
    if name == "pass_repeat_interrupt":
        return run_repeat_interrupt(vakor, sim_program, workdir)
    if name == "pass_repeat_outage":
        return run_repeat_outage(vakor, sim_program, workdir)
    if name == "network_hints":
        return run_network_hints(vakor, sim_program, workdir)
    if name in USAGE_ERRORS:
        args, message = USAGE_ERRORS[name]
        c = case(None, args, 2, err=[message, "Try 'vakor"], not_out=["request:"])
    elif name.startswith("help_") and name[5:] in HELP_COMMANDS:
        command = name[5:]
        # Each command's help, both ways of asking for it, with its usage line; the port
        # commands also list the port options and the exit statuses.
        wanted = ["usage: vakor " + command]
        if command in ("ports", "scan"):
            wanted += ["--sysfs DIR", "Exit status: 0"]
        elif command != "version":
            wanted += ["--baud N", "--frame DPS", "--timeout MS", "Exit status: 0 success, 1 the library"]
        for args in (["help", command], [command, "--help"], [command, "-h"]):
            status, out, err = run_vakor(vakor, args, workdir)
            problems = check_texts("stdout", out, wanted, [])
            if status != 0 or problems or err:
                raise Failure("vakor %s: status %d, %s\nstderr: %s" % (" ".join(args), status, problems, err))
        return
    else:
        c = CASES[name]

    sim = None
    held = None
    com_dir = os.path.join(workdir, "ports")
    os.makedirs(com_dir, exist_ok=True)
    try:
        if c["sim"] is not None:
            options = list(c["sim"])
            if "@script" in options:
                script = os.path.join(workdir, "rules")
                with open(script, "w") as f:
                    f.write("0A0B data C0FFEE\n11* data -\n")
                options[options.index("@script")] = script
            sim = Simulator(sim_program, workdir, options)
            if c["setup"]:
                held = c["setup"](os.path.join(com_dir, "COM1"))
        started = time.monotonic()
        status, out, err = run_vakor(vakor, c["args"], com_dir, c["env"])
        took = time.monotonic() - started
        if sim:
            sim.stop()
        log = sim.log_text() if sim else ""
        problems = []
        if status != c["status"]:
            problems.append("exit status %d, expected %d" % (status, c["status"]))
        if c["min_seconds"] is not None and took < c["min_seconds"]:
            problems.append("took %.3f s, at least %.3f s expected" % (took, c["min_seconds"]))
        problems += check_texts("stdout", out, c["out"], c["not_out"])
        problems += check_texts("stderr", err, c["err"], c["not_err"])
        problems += check_texts("the simulator's log", log, c["log"], c["not_log"])
        if sim and sim.proc.returncode != 0:
            problems.append("vakor-sim exited with %d" % sim.proc.returncode)
        if problems:
            raise Failure("vakor %s\n  %s\n--- stdout\n%s--- stderr\n%s--- simulator log\n%s"
                          % (" ".join(c["args"])[:200], "\n  ".join(problems), out, err, log))
    finally:
        if held:
            held.close()
        if sim:
            sim.stop()


def run_named_case(doc, program, known, run, prefix):
    """The command line of a case runner: VAKOR VAKOR_SIM CASE; runs run(vakor, sim, name,
    workdir) in a temporary directory of its own; 0 passed, 1 failed, 2 usage."""
    if len(sys.argv) != 4:
        print(doc, file=sys.stderr)
        return 2
    vakor, sim_program, name = sys.argv[1:]
    if name not in known:
        print("%s: unknown case %r" % (program, name), file=sys.stderr)
        return 2
    workdir = tempfile.mkdtemp(prefix=prefix)
    try:
        run(vakor, sim_program, name, workdir)
    except Failure as e:
        print("FAILED %s: %s" % (name, e), file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("ok %s" % name)
    return 0


def main():
    known = set(CASES) | set(USAGE_ERRORS) | {"pass_repeat_interrupt", "pass_repeat_outage", "set_readings", "trace_switch",
                                                      "network_hints"} | {"help_" + c for c in HELP_COMMANDS}
    return run_named_case(__doc__, "tools_cli.py", known, run_case, "vakor-cli-")


if __name__ == "__main__":
    sys.exit(main())
