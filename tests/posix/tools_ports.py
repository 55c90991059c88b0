#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""vakor ports and vakor scan, one case per run.

usage: tools_ports.py VAKOR VAKOR_SIM CASE

`ports` runs on a made-up sysfs tree and /dev of regular files (no device is ever opened),
with a directory of links beside them, and on the machine itself only to see that the
console is marked as /sys/class/tty/console/active says. `scan` runs against vakor-sim
devices that answer only at their own rate, a silent one, and ports it must leave alone:
one held open by another process, one made the console in a made-up tree, one named by a
lock file, one missing. Each simulator's log shows whether anything reached it.
"""
import json
import os
import select
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tools_cli import Failure, Simulator, check_texts, interrupt_when, run_named_case  # noqa: E402


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text + "\n")


def link(target, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)


class Tree:
    """A sysfs root and a /dev root with the layouts the kernel uses for each kind of port."""

    def __init__(self, root):
        self.sys = os.path.join(root, "sys")
        self.dev = os.path.join(root, "dev")
        os.makedirs(os.path.join(self.sys, "class/tty"))
        os.makedirs(self.dev)
        self.minor = 64

    def _tty(self, name, device, number=None):
        """The class/tty entry of NAME, its node in /dev, its dev attribute."""
        tty = os.path.join(device, "tty", name)
        if number is None:
            number = "4:%d" % self.minor
            self.minor += 1
        write(os.path.join(tty, "dev"), number)
        link(device, os.path.join(tty, "device"))
        link(tty, os.path.join(self.sys, "class/tty", name))
        write(os.path.join(self.dev, name), "")
        return tty

    def _bus(self, device, bus, driver):
        link(os.path.join(self.sys, "bus", bus), os.path.join(device, "subsystem"))
        if driver:
            link(os.path.join(self.sys, "bus", bus, "drivers", driver), os.path.join(device, "driver"))

    def pnp_uart(self, name, index):
        """A UART on ACPI/PnP, with the serial-base port and controller devices of newer kernels."""
        pnp = os.path.join(self.sys, "devices/pnp0/00:0%d" % index)
        self._bus(pnp, "pnp", "serial")
        ctrl = os.path.join(pnp, "00:0%d:0" % index)
        port = os.path.join(ctrl, "00:0%d:0.0" % index)
        self._bus(ctrl, "serial-base", "ctrl")
        self._bus(port, "serial-base", "port")
        write(os.path.join(self._tty(name, port), "type"), "4")

    def platform_slot(self, name, uart_type):
        """A slot of the serial8250 platform device (the older layout, no serial-base)."""
        platform = os.path.join(self.sys, "devices/platform/serial8250")
        if not os.path.lexists(os.path.join(platform, "subsystem")):
            self._bus(platform, "platform", "serial8250")
        write(os.path.join(self._tty(name, platform), "type"), str(uart_type))

    def usb_device(self, bus_port, vendor, product, manufacturer, product_name, serial):
        usb = os.path.join(self.sys, "devices/pci0000:00/0000:00:14.0/usb1", bus_port)
        for attribute, value in (("idVendor", vendor), ("idProduct", product), ("manufacturer", manufacturer),
                                 ("product", product_name)):
            write(os.path.join(usb, attribute), value)
        if serial is not None:
            write(os.path.join(usb, "serial"), serial)
        return usb

    def usb_serial(self, usb, interface, name, driver, latency=None):
        """A usb-serial port (ftdi_sio, pl2303, ch341, cp210x): interface / port device / tty."""
        iface = os.path.join(usb, "%s:1.%d" % (os.path.basename(usb), interface))
        write(os.path.join(iface, "bInterfaceNumber"), "%02x" % interface)
        port = os.path.join(iface, name)
        self._bus(port, "usb-serial", driver)
        if latency is not None:
            write(os.path.join(port, "latency_timer"), str(latency))
        self._tty(name, port)

    def usb_acm(self, usb, interface, name):
        """cdc_acm drives the USB interface itself."""
        iface = os.path.join(usb, "%s:1.%d" % (os.path.basename(usb), interface))
        write(os.path.join(iface, "bInterfaceNumber"), "%02x" % interface)
        self._bus(iface, "usb", "cdc_acm")
        self._tty(name, iface)

    def virtual(self, name):
        """A virtual console: no device behind it, never a serial port."""
        tty = os.path.join(self.sys, "devices/virtual/tty", name)
        write(os.path.join(tty, "dev"), "4:0")
        link(tty, os.path.join(self.sys, "class/tty", name))

    def stable(self, kind, name, target):
        link("../../" + target, os.path.join(self.dev, "serial", kind, name))

    def console(self, active, numbers=None):
        write(os.path.join(self.sys, "devices/virtual/tty/console/active"), active)
        link(os.path.join(self.sys, "devices/virtual/tty/console"), os.path.join(self.sys, "class/tty/console"))
        for name, number in (numbers or {}).items():
            write(os.path.join(self.sys, "class/tty", name, "dev"), number)


FTDI_ID = "usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0"
DUAL_IDS = ["usb-FTDI_Dual_RS232-HS_FT2232X-if00-port0", "usb-FTDI_Dual_RS232-HS_FT2232X-if01-port0"]
PL2303_ID = "usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0"
PL2303_PATH = "pci-0000:00:14.0-usb-0:4:1.0-port0"
ACM_ID = "usb-Vakor_Reader_R-100_0042-if00"


def machine_tree(root):
    """Every kind of port: UARTs real and placeholder, USB adapters with and without serial
    numbers, a two-port adapter, a modem-class device, the console."""
    t = Tree(root)
    t.pnp_uart("ttyS0", 0)
    t.platform_slot("ttyS1", 0)  # no UART answered the probe
    t.platform_slot("ttyS2", 4)  # a 16550A the probe found
    t.virtual("tty0")
    t.console("tty0 ttyS0")
    ftdi = t.usb_device("1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3D4")
    t.usb_serial(ftdi, 0, "ttyUSB0", "ftdi_sio", latency=16)
    dual = t.usb_device("1-2", "0403", "6010", "FTDI", "Dual RS232-HS", "FT2232X")
    t.usb_serial(dual, 0, "ttyUSB1", "ftdi_sio", latency=1)
    t.usb_serial(dual, 1, "ttyUSB2", "ftdi_sio", latency=16)
    prolific = t.usb_device("1-4", "067b", "2303", "Prolific Technology Inc.", "USB-Serial Controller", None)
    t.usb_serial(prolific, 0, "ttyUSB3", "pl2303")
    acm = t.usb_device("1-3", "1d6b", "0104", "Vakor", "Reader R-100", "0042")
    t.usb_acm(acm, 0, "ttyACM0")
    t.stable("by-id", FTDI_ID, "ttyUSB0")
    t.stable("by-id", DUAL_IDS[0], "ttyUSB1")
    t.stable("by-id", DUAL_IDS[1], "ttyUSB2")
    t.stable("by-id", PL2303_ID, "ttyUSB3")  # would be shared by a second such adapter
    t.stable("by-path", PL2303_PATH, "ttyUSB3")
    t.stable("by-id", ACM_ID, "ttyACM0")
    t.stable("by-path", "pci-0000:00:14.0-usb-0:1:1.0-port0", "ttyUSB0")
    return t


def tool_env(com_dir=None, extra=None):
    """vakor's environment: VAKOR_COM_DIR as given (or unset), no port mapping of the
    caller's, and no call trace, which would write to stderr too; then `extra`."""
    env = {k: v for k, v in os.environ.items() if k not in ("VAKOR_COM_DIR", "VAKOR_TRACE", "VAKOR_PORTS")}
    if com_dir is not None:
        env["VAKOR_COM_DIR"] = com_dir
    env.update(extra or {})
    return env


def run_vakor(vakor, args, env_dir=None, timeout=120, extra_env=None):
    env = tool_env(env_dir, extra_env)
    try:
        done = subprocess.run([vakor, *args], env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise Failure("vakor %s did not end within %d s" % (" ".join(args), timeout)) from e
    return done.returncode, done.stdout, done.stderr


def line_of(out, path):
    """The listing's line for the device PATH (the second field)."""
    for line in out.splitlines():
        fields = line.split("  ")
        if len(fields) > 1 and fields[1] == path:
            return line
    return None


def check_lines(out, dev, expected):
    """expected: {device name or absolute path: (texts the line must hold, texts it must not) or None
    for "not listed"}."""
    problems = []
    for name, want in expected.items():
        path = name if name.startswith("/") else os.path.join(dev, name)
        line = line_of(out, path)
        if want is None:
            if line is not None:
                problems.append("%s is listed: %r" % (name, line))
            continue
        if line is None:
            problems.append("%s is not listed" % name)
            continue
        problems += check_texts(name, line, want[0], want[1])
    return problems


def case_ports_tree(vakor, sim, work):
    """A directory of links over the made-up machine: names, drivers, USB details, stable
    names, latency, hints, the console; then the same as JSON."""
    t = machine_tree(os.path.join(work, "machine"))
    com = os.path.join(work, "ports")
    os.makedirs(com)
    master, slave = os.openpty()
    pty = os.ttyname(slave)
    other = os.path.join(work, "notes.txt")
    write(other, "not a port")
    link(os.path.join(t.dev, "serial/by-id", FTDI_ID), os.path.join(com, "COM3"))
    link(os.path.join(t.dev, "ttyACM0"), os.path.join(com, "COM4"))
    link(os.path.join(t.dev, "ttyUSB0"), os.path.join(com, "COM10"))  # a second name for one adapter
    link(pty, os.path.join(com, "COM7"))
    link(os.path.join(work, "unplugged"), os.path.join(com, "COM8"))
    link(other, os.path.join(com, "COM9"))
    link(os.path.join(t.dev, "ttyUSB1"), os.path.join(com, "README"))  # no name the library opens
    try:
        args = ["ports", "--sysfs", t.sys, "--dev", t.dev, "--com-dir", com]
        status, out, err = run_vakor(vakor, args, env_dir="/nonexistent")  # --com-dir wins
        d = t.dev
        ln = "ln -s %s/serial/%s %s/COM%d"
        expected = {
            "ttyUSB0": (["COM3,COM10  ", "ftdi_sio (usb-serial)", 'usb 0403:6001 "FTDI" "FT232R USB UART"',
                         "serial A1B2C3D4", "interface 00", "serial/by-id/" + FTDI_ID, "latency timer 16 ms"],
                        ["by-path", "no name", "CONSOLE"]),
            "ttyACM0": (["COM4  ", "cdc_acm (usb)", "usb 1d6b:0104", "serial 0042", "interface 00",
                         "by-id/" + ACM_ID], ["latency", "no name"]),
            "ttyS0": (["-  ", "serial (pnp)", "CONSOLE"], ["no name", "placeholder"]),
            "ttyS1": None,
            "ttyS2": (["-  ", "serial8250 (platform)", "no name; to make one: ln -s %s/ttyS2 %s/COM1" % (d, com)],
                      ["placeholder", "CONSOLE"]),
            "ttyUSB1": (["-  ", "serial FT2232X  interface 00", "latency timer 1 ms",
                         "to make one: " + ln % (d, "by-id/" + DUAL_IDS[0], com, 2)], []),
            "ttyUSB2": (["-  ", "serial FT2232X  interface 01",
                         "to make one: " + ln % (d, "by-id/" + DUAL_IDS[1], com, 5)], []),
            # No serial number: by-id would be shared by two such adapters, by-path is the name.
            "ttyUSB3": (["-  ", "pl2303 (usb-serial)", "usb 067b:2303", "no serial number", "by-path/" + PL2303_PATH,
                         "to make one: " + ln % (d, "by-path/" + PL2303_PATH, com, 6)], ["by-id", "latency"]),
            pty: (["COM7  ", "pseudo-terminal"], ["CONSOLE"]),
            os.path.join(work, "unplugged"): (["COM8  ", "missing"], []),
            other: (["COM9  ", "other"], []),
        }
        problems = check_lines(out, d, expected)
        if "README" in out or "tty0" in out:
            problems.append("lists a name or tty it must not")
        if [line.split("  ")[0] for line in out.splitlines()][:5] != ["COM3,COM10", "COM4", "COM7", "COM8", "COM9"]:
            problems.append("named ports not first, in COM order")
        if status != 0 or err:
            problems.append("status %d, stderr %r" % (status, err))

        # --all adds the placeholder slot; JSON carries the same facts.
        status, out_all, _ = run_vakor(vakor, args + ["--all"])
        problems += check_lines(out_all, d, {"ttyS1": (["serial8250 (platform)", "placeholder"], ["no name"])})
        status, js, _ = run_vakor(vakor, args + ["--json"])
        try:
            entries = {e["path"]: e for e in json.loads(js)}
            ftdi = entries[os.path.join(d, "ttyUSB0")]
            if (ftdi["names"] != ["COM3", "COM10"] or ftdi["usb"]["serial"] != "A1B2C3D4"
                    or ftdi["latency_timer_ms"] != 16 or ftdi["kind"] != "serial" or ftdi["console"]):
                problems.append("JSON ttyUSB0: %r" % ftdi)
            if not entries[os.path.join(d, "ttyS0")]["console"] or entries[pty]["kind"] != "pseudo-terminal":
                problems.append("JSON console or pty wrong")
            if entries[os.path.join(work, "unplugged")]["kind"] != "missing" or os.path.join(d, "ttyS1") in entries:
                problems.append("JSON missing link or placeholder wrong")
            if len(entries) != len(out.splitlines()):
                problems.append("JSON has %d entries, the text %d lines" % (len(entries), len(out.splitlines())))
        except (ValueError, KeyError, TypeError) as e:
            problems.append("JSON: %r in %s" % (e, js))
        if problems:
            raise Failure("\n  ".join(problems) + "\n--- text\n" + out + "--- --all\n" + out_all)
    finally:
        os.close(master)
        os.close(slave)


def case_ports_defaults(vakor, sim, work):
    """VAKOR_COM_DIR unset: COMn for /dev/ttyS<n-1>, the placeholder slot hidden unless --all."""
    t = machine_tree(os.path.join(work, "machine"))
    args = ["ports", "--sysfs", t.sys, "--dev", t.dev]
    status, out, err = run_vakor(vakor, args)
    status_all, out_all, _ = run_vakor(vakor, args + ["--all"])
    problems = check_lines(out, t.dev, {
        "ttyS0": (["COM1  ", "CONSOLE"], ["no name"]),
        "ttyS1": None,
        "ttyS2": (["COM3  ", "serial8250"], ["no name"]),
        "ttyUSB0": (["-  ", "no name; to make one: ln -s %s/serial/by-id/%s ~/vakor-ports/COM4 "
                     "(and export VAKOR_COM_DIR=~/vakor-ports)" % (t.dev, FTDI_ID)], []),
    })
    problems += check_lines(out_all, t.dev, {"ttyS1": (["COM2  ", "placeholder"], [])})
    if status != 0 or status_all != 0 or err:
        problems.append("status %d / %d, stderr %r" % (status, status_all, err))
    if problems:
        raise Failure("\n  ".join(problems) + "\n--- text\n" + out + "--- --all\n" + out_all)


def case_ports_json_not_utf8(vakor, sim, work):
    """--json stays valid JSON when a USB descriptor is not UTF-8 (Latin-1 bytes, as some
    adapters report): each such byte becomes U+FFFD; the rest of the text is kept."""
    t = machine_tree(os.path.join(work, "machine"))
    path = os.path.join(t.sys, "devices/pci0000:00/0000:00:14.0/usb1/1-3/manufacturer")
    with open(path, "wb") as f:
        f.write(b"Vakor \xe9t\xe9\n")
    done = subprocess.run([vakor, "ports", "--json", "--sysfs", t.sys, "--dev", t.dev], env=tool_env(),
                          capture_output=True, timeout=60)
    try:
        entries = {e["path"]: e for e in json.loads(done.stdout.decode("utf-8"))}
        manufacturer = entries[os.path.join(t.dev, "ttyACM0")]["usb"]["manufacturer"]
    except (ValueError, KeyError, TypeError) as e:
        raise Failure("not valid JSON in UTF-8 (%r): %r" % (e, done.stdout))
    if done.returncode != 0 or manufacturer != "Vakor \ufffdt\ufffd":
        raise Failure("status %d, manufacturer %r" % (done.returncode, manufacturer))


def case_ports_machine(vakor, sim, work):
    """This machine's own sysfs (read only; nothing opened): the console is marked exactly as
    /sys/class/tty/console/active says."""
    try:
        with open("/sys/class/tty/console/active") as f:
            active = f.read().split()
    except OSError:
        active = []
    consoles = {"/dev/" + n for n in active if os.path.exists("/sys/class/tty/%s/device" % n)}
    status, out, err = run_vakor(vakor, ["ports", "--json"])
    try:
        entries = json.loads(out)
    except ValueError as e:
        raise Failure("not JSON (%s): %r %r" % (e, out, err))
    marked = {e["path"] for e in entries if e["console"]}
    listed = {e["path"] for e in entries}
    if status != 0 or marked != consoles or not consoles <= listed:
        raise Failure("status %d; console/active %r; marked %r; listed %r" % (status, active, marked, listed))
    print("console: %s" % (", ".join(sorted(consoles)) or "no serial console on this machine"))


def hold(path):
    """Another process's descriptor on the port (this test's own process, not vakor's)."""
    return os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)


def start(sim, work, name, options):
    own = os.path.join(work, name)
    os.makedirs(own)
    s = Simulator(sim, own, ["--name", name, *options])
    link(os.path.join(s.dir, name), os.path.join(work, "ports", name))
    return s


def case_scan(vakor, sim, work):
    """Simulators that answer only at their own rate and stop bits, a silent one, and three it
    must not touch: one held open by another process, one that is the console, one named by a
    UUCP lock file; a missing link. Only the first three are tried."""
    os.makedirs(os.path.join(work, "ports"))
    sims = {}
    held = None
    try:
        sims["COM1"] = start(sim, work, "COM1", ["--only-baud", "19200"])
        sims["COM2"] = start(sim, work, "COM2", ["--only-baud", "38400", "--only-stop-bits", "2"])
        sims["COM3"] = start(sim, work, "COM3", ["--silent"])
        for name in ("COM4", "COM5", "COM6"):
            sims[name] = start(sim, work, name, [])  # each answers anything
        link(os.path.join(work, "unplugged"), os.path.join(work, "ports", "COM7"))
        held = hold(os.path.join(work, "ports", "COM4"))
        com4 = os.path.realpath(os.path.join(work, "ports", "COM4"))
        # A made-up sysfs whose console is COM5's pseudo-terminal (by its device number).
        rdev = os.stat(os.path.join(work, "ports", "COM5")).st_rdev
        t = Tree(os.path.join(work, "machine"))
        t.console("ttyS0", {"ttyS0": "%d:%d" % (os.major(rdev), os.minor(rdev))})
        locks = os.path.join(work, "locks")
        com6 = os.path.realpath(os.path.join(work, "ports", "COM6"))
        write(os.path.join(locks, "LCK.." + os.path.basename(com6)), "%10d" % os.getpid())

        status, out, err = run_vakor(vakor, ["scan", "0102", "--baud", "9600,19200,38400", "--frame", "8N1,8N2",
                                             "--sysfs", t.sys, "--dev", t.dev, "--lock-dir", locks],
                                     env_dir=os.path.join(work, "ports"))
        for s in sims.values():
            s.stop()
        found = [line for line in out.splitlines() if line.startswith("found: ")]
        echo = ": reply 01 09 00 10 00 01 02 1B E4 (status 00)"
        problems = []
        if found != ["found: COM1 at 19200 8N1" + echo, "found: COM1 at 19200 8N2" + echo,
                     "found: COM2 at 38400 8N2" + echo]:
            problems.append("found %r" % found)
        problems += check_texts("stdout", out, ["scan: 18 tries on 3 ports, 3 answered"], [])
        problems += check_texts("stderr", err, [
            "skipping COM4 (%s): process %d (" % (com4, os.getpid()),
            "skipping COM5", "it is the system console", "skipping COM6", "the lock file %s names it (pid %d)" % (os.path.join(locks, "LCK.." + os.path.basename(com6)), os.getpid()), "skipping COM7",
            "nothing is at " + os.path.join(work, "unplugged")], [])
        if status != 0:
            problems.append("exit status %d" % status)
        # Each device tried got each setting once; the ones left alone got nothing.
        for name, tries in (("COM1", 6), ("COM2", 6), ("COM3", 6), ("COM4", 0), ("COM5", 0), ("COM6", 0)):
            got = sims[name].log_text().count(" request (")
            if got != tries:
                problems.append("%s received %d requests, expected %d" % (name, got, tries))
        if "ignored: the line is at 9600 baud, 1 stop bit" not in sims["COM2"].log_text():
            problems.append("COM2 did not see the first setting")
        if problems:
            raise Failure("\n  ".join(problems) + "\n--- stdout\n" + out + "--- stderr\n" + err)
    finally:
        if held is not None:
            os.close(held)
        for s in sims.values():
            s.stop()


def case_scan_status(vakor, sim, work):
    """A valid reply with a nonzero status is found (the device is there); named ports only,
    one of them no port at all."""
    os.makedirs(os.path.join(work, "ports"))
    sims = {}
    try:
        sims["COM1"] = start(sim, work, "COM1", ["--status", "5", "--only-baud", "9600"])
        sims["COM2"] = start(sim, work, "COM2", [])
        status, out, err = run_vakor(vakor, ["scan", "0102", "COM1", "COM9", "--baud", "9600,19200", "--frame", "8N1"],
                                     env_dir=os.path.join(work, "ports"))
        for s in sims.values():
            s.stop()  # each log complete
        problems = check_texts("stdout", out, [
            "found: COM1 at 9600 8N1: a valid reply with a nonzero status (VAKOR_E_TRANSFER)",
            "scan: 2 tries on 1 port, 1 answered"], ["COM2"])
        problems += check_texts("stderr", err, ["skipping COM9: not a port of this machine"], [])
        if sims["COM2"].log_text().count(" request (") != 0:
            problems.append("COM2 was tried though not named")
        if status != 0:
            problems.append("exit status %d" % status)
        if problems:
            raise Failure("\n  ".join(problems) + "\n--- stdout\n" + out + "--- stderr\n" + err)
    finally:
        for s in sims.values():
            s.stop()


def case_scan_nothing(vakor, sim, work):
    """No answer: exit 1; no port at all: exit 3."""
    os.makedirs(os.path.join(work, "ports"))
    problems = []
    status, out, err = run_vakor(vakor, ["scan", "0102"], env_dir=os.path.join(work, "ports"))
    if status != 3 or "no port to scan" not in err:
        problems.append("empty directory: status %d, %r" % (status, err))
    s = start(sim, work, "COM1", ["--silent"])
    try:
        status, out, err = run_vakor(vakor, ["scan", "0102", "--baud", "115200", "--frame", "8N1,8E1"],
                                     env_dir=os.path.join(work, "ports"))
    finally:
        s.stop()
    if status != 1 or "scan: 2 tries on 1 port, 0 answered" not in out or "found:" in out or "(1/2)" in err:
        problems.append("silent device: status %d, %r %r" % (status, out, err))
    if problems:
        raise Failure("\n  ".join(problems))


def case_scan_not_root(vakor, sim, work):
    """Run as a user other than root, scan says what it cannot see; as root it says nothing of
    the kind. (As root the test runs vakor as the user nobody too.)"""
    ports = os.path.join(work, "ports")
    os.makedirs(ports)
    os.chmod(work, 0o755)
    env = tool_env(ports)
    note = "vakor scan: note: not running as root: ports that other users' processes hold cannot be seen"
    runs = [(None, os.geteuid() != 0)] + ([(65534, True)] if os.geteuid() == 0 else [])
    problems = []
    for uid, says in runs:
        as_user = dict(user=uid, group=uid, extra_groups=[]) if uid is not None else {}
        try:
            done = subprocess.run([vakor, "scan", "0102"], env=env, capture_output=True, text=True, timeout=60,
                                  **as_user)
        except PermissionError:
            print("as uid %s: vakor is out of that user's reach here (a private build directory): not run" % uid)
            continue
        if "error while loading shared libraries" in done.stderr:
            print("as uid %s: the library is out of that user's reach here: not run" % uid)
            continue
        if done.returncode != 3 or (note in done.stderr) != says or "no port to scan" not in done.stderr:
            problems.append("as uid %s: status %d, stderr %r" % (uid if uid is not None else os.geteuid(),
                                                                 done.returncode, done.stderr))
    if problems:
        raise Failure("\n  ".join(problems))


def case_scan_progress(vakor, sim, work):
    """With stderr on a terminal, a progress line per try, rewritten in place."""
    os.makedirs(os.path.join(work, "ports"))
    s = start(sim, work, "COM1", ["--silent"])
    master, slave = os.openpty()
    try:
        env = tool_env(os.path.join(work, "ports"))
        proc = subprocess.Popen([vakor, "scan", "0102", "--baud", "115200", "--frame", "8N1,8E1"], env=env,
                                stdout=subprocess.PIPE, stderr=slave, text=True)
        os.close(slave)
        slave = None
        out, _ = proc.communicate(timeout=60)
        seen = b""
        while select.select([master], [], [], 0.5)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other end has gone
                break
            if not chunk:
                break
            seen += chunk
    finally:
        s.stop()
        os.close(master)
        if slave is not None:
            os.close(slave)
    err = seen.decode(errors="replace")
    problems = check_texts("the terminal", err, ["\r\033[Kscan COM1 at 115200 8N1 (1/2)",
                                                 "\r\033[Kscan COM1 at 115200 8E1 (2/2)"], [])
    if proc.returncode != 1 or "scan: 2 tries on 1 port, 0 answered" not in out:
        problems.append("status %d, stdout %r" % (proc.returncode, out))
    if problems:
        raise Failure("\n  ".join(problems) + "\n--- terminal\n%r" % err)


def case_scan_interrupt(vakor, sim, work):
    """Ctrl-C during a scan: the try under way ends, the port is closed, the tally so far is
    printed, exit status 130."""
    os.makedirs(os.path.join(work, "ports"))
    s = start(sim, work, "COM1", ["--silent"])
    try:
        env = tool_env(os.path.join(work, "ports"))
        proc = subprocess.Popen([vakor, "scan", "0102", "--baud", "1200,2400", "--frame", "8N1,8E1"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = interrupt_when(proc, s.log_text, " request (", "first try")
    finally:
        s.stop()
    problems = check_texts("stdout", out, ["scan: 1 try on 1 port, 0 answered"], [])
    problems += check_texts("stderr", err, ["vakor scan: interrupted"], [])
    if proc.returncode != 130:
        problems.append("exit status %d" % proc.returncode)
    if s.log_text().count(" request (") != 1:
        problems.append("tries after the interrupt")
    if problems:
        raise Failure("\n  ".join(problems) + "\n--- stdout\n" + out + "--- stderr\n" + err)


def empty_machine(work):
    """--sysfs and --dev for a machine without serial devices, so that only names are listed."""
    tree = Tree(os.path.join(work, "machine"))
    return ["--sysfs", tree.sys, "--dev", tree.dev]


MAPPING = ("\ufeff# doors\r\n"
           "COM5 rfc2217://127.0.0.1:4001\r\n"
           "COM6\ttcp://[::1]:4002 19200 7E2  # raw\n"
           "COM7 ftp://127.0.0.1:21\n"
           "COM5 tcp://127.0.0.1:4009\n"
           "PRINTER tcp://127.0.0.1:4010\n"
           "COM8 tcp://127.0.0.1:4003 reply=length gap=20\n"
           "COM9 rfc2217://127.0.0.1:4004 gap=99999\n")
GOOD_MAPPING = "COM5 rfc2217://127.0.0.1:4001\nCOM6 tcp://127.0.0.1:4002\n"


def case_ports_mapping(vakor, sim, work):
    """The mapped names in the listing and --check, for each kind of mapping: one table."""
    mapping = os.path.join(work, "mapping.ports")
    good = os.path.join(work, "good.ports")
    for path, text in ((mapping, MAPPING), (good, GOOD_MAPPING)):
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
    # COM4 and COM5 as links to nothing: the mapping takes COM5 from its serial entry.
    links = os.path.join(work, "links")
    link(os.path.join(work, "gone4"), os.path.join(links, "COM4"))
    link(os.path.join(work, "gone5"), os.path.join(links, "COM5"))
    unreadable = "every open fails with VAKOR_E_PORT_UNAVAILABLE (-1033)"
    com7 = "line 4: COM7: a URL that starts with none of rfc2217://, tcp:// and serial:; every open of COM7 fails with -1033"
    # (VAKOR_PORTS, arguments, exit status, texts stdout holds, texts it lacks, texts stderr holds)
    table = [
        (mapping, ["ports"], 0,
         ["COM5  rfc2217://127.0.0.1:4001  network port (RFC 2217)\n",
          "COM6  tcp://[::1]:4002  network port (raw TCP, 19200 7E2)\n",
          "COM8  tcp://127.0.0.1:4003  network port (raw TCP, 9600 8N1; reply=length gap=20)\n",
          "COM9  -  network port, malformed in the mapping (line 8: a gap that is not 1 to 10000 ms)",
          "COM7  -  network port, malformed in the mapping (line 4: a URL that starts with none of",
          "COM4  %s/gone4  missing" % work, "-  %s/gone5  missing" % work],
         ["4009", "PRINTER", "COM5  %s" % work], ["has 4 faulty lines: 'vakor ports --check' lists them"]),
        (mapping, ["ports", "--check"], 4,
         [com7, "line 5: COM5: a second line for COM5: line 2 for COM5 wins\n",
          "line 6: PRINTER: a name that no open can reach",
          "line 8: COM9: a gap that is not 1 to 10000 ms; every open of COM9 fails with -1033",
          "3 names mapped, 4 faulty lines\n"],
         ["COM6:", ") line 1:", ") line 2:", ") line 3:", "every open of PRINTER", "every open of COM5"], []),
        (good, ["ports", "--check"], 0, ["VAKOR_PORTS (%s): 2 names mapped, 0 faulty lines\n" % good],
         [") line "], []),
        (good, ["ports"], 0, ["COM6  tcp://127.0.0.1:4002  network port (raw TCP, 9600 8N1)\n"], [],
         []),
        ("", ["ports", "--check"], 0, ["no port mapping"], ["VAKOR_PORTS ("], []),
        ("", ["ports"], 0, ["COM5  %s/gone5  missing" % work], ["network"], []),
        (os.path.join(work, "absent.ports"), ["ports", "--check"], 4, [unreadable], ["mapped"], []),
        (os.path.join(work, "absent.ports"), ["ports"], 0, ["COM5  %s/gone5" % work], ["network"],
         ["cannot be read: " + unreadable]),
        (work, ["ports", "--check"], 4, ["VAKOR_PORTS (%s): cannot be read: %s" % (work, unreadable)], [], []),
    ]
    machine = empty_machine(work)
    problems = []
    for ports, args, status, wanted, unwanted, wanted_err in table:
        label = "VAKOR_PORTS=%r %s" % (ports, " ".join(args))
        code, out, err = run_vakor(vakor, args + ["--com-dir", links] + machine,
                                   extra_env={"VAKOR_PORTS": ports})
        if code != status:
            problems.append("%s: exit status %d, not %d" % (label, code, status))
        problems += check_texts(label + " stdout", out, wanted, unwanted)
        problems += check_texts(label + " stderr", err, wanted_err, [])
        if problems:
            problems.append("--- stdout\n" + out + "--- stderr\n" + err)
            break
    if problems:
        raise Failure("\n  ".join(problems))


def case_ports_mapping_json(vakor, sim, work):
    """--json: the fields of each mapped name, and none for a serial entry."""
    mapping = os.path.join(work, "mapping.ports")
    with open(mapping, "w", encoding="utf-8", newline="") as f:
        f.write(MAPPING)
    links = os.path.join(work, "links")
    link(os.path.join(work, "gone5"), os.path.join(links, "COM5"))
    code, out, err = run_vakor(vakor, ["ports", "--json", "--com-dir", links] + empty_machine(work),
                               extra_env={"VAKOR_PORTS": mapping})
    if code != 0:
        raise Failure("exit status %d\n%s" % (code, err))
    entries = json.loads(out)
    by_name = {e["names"][0]: e for e in entries if e["names"]}
    fields = ("kind", "path", "url", "baud", "frame", "options", "mapping_problem")
    expected = {
        "COM5": ("network", "rfc2217://127.0.0.1:4001", "rfc2217://127.0.0.1:4001", None, None, "", None),
        "COM6": ("network", "tcp://[::1]:4002", "tcp://[::1]:4002", 19200, "7E2", "", None),
        "COM7": ("network", "", None, None, None, None,
                 "line 4: a URL that starts with none of rfc2217://, tcp:// and serial:"),
        "COM8": ("network", "tcp://127.0.0.1:4003", "tcp://127.0.0.1:4003", 9600, "8N1", "reply=length gap=20",
                 None),
        "COM9": ("network", "", None, None, None, None, "line 8: a gap that is not 1 to 10000 ms"),
    }
    problems = []
    if sorted(by_name) != sorted(expected):
        problems.append("named entries %s, not %s" % (sorted(by_name), sorted(expected)))
    for name, want in expected.items():
        got = tuple(by_name.get(name, {}).get(f, "<absent>") for f in fields)
        if got != want:
            problems.append("%s: %s, not %s" % (name, got, want))
    serial = [e for e in entries if e["path"] == os.path.join(work, "gone5")]
    if len(serial) != 1 or serial[0]["names"] != [] or serial[0]["url"] is not None or serial[0]["baud"] is not None:
        problems.append("the link COM5 that the mapping takes over: %s" % serial)
    if problems:
        raise Failure("\n  ".join(problems) + "\n--- stdout\n" + out)


def case_ports_mapping_serial(vakor, sim, work):
    """Mapped serial ports in the listing: the target, whether it is there now and what it
    is, and the line's options; one whose target is gone; a malformed serial line in --check."""
    s = start(sim, work, "COM1", [])
    try:
        target = os.path.join(s.dir, "COM1")  # the simulator's own link to its pty
        mapping = os.path.join(work, "serial.ports")
        with open(mapping, "w", encoding="utf-8", newline="") as f:
            f.write("COM3 serial:%s reply=length gap=20\nCOM8 serial:%s/gone\nCOM9 serial:dev/ttyUSB0\n"
                    "COM10 serial:%s delay-before=5 rs485=kernel rx-during-tx\n"
                    "COM11 serial:%s rs485=toggle rx-during-tx\n" % (target, work, target, target))
        env = {"VAKOR_PORTS": mapping}
        machine = empty_machine(work)
        code, out, err = run_vakor(vakor, ["ports"] + machine, extra_env=env)
        problems = [] if code == 0 else ["ports: exit status %d" % code]
        problems += check_texts("ports", out, [
            "COM3  %s  mapped serial port, target present (pseudo-terminal)  reply=length gap=20\n" % target,
            "COM8  %s/gone  mapped serial port, target absent now" % work,
            "COM9  -  mapped serial port, malformed in the mapping (line 3: a serial target that is not an absolute path)",
            "COM10  %s  mapped serial port, target present (pseudo-terminal)  rs485=kernel rts-on-send=1 delay-before=5 rx-during-tx\n" % target,
            "COM11  -  mapped serial port, malformed in the mapping (line 5: rx-during-tx without rs485=kernel"],
            [])
        code, json_out, _ = run_vakor(vakor, ["ports", "--json"] + machine, extra_env=env)
        by_name = {e["names"][0]: e for e in json.loads(json_out) if e["names"]}
        got = {n: (by_name[n]["kind"], by_name[n]["path"], by_name[n]["target_present"], by_name[n]["options"])
               for n in ("COM3", "COM8", "COM10")}
        want = {"COM3": ("mapped-serial", target, True, "reply=length gap=20"), "COM8": ("mapped-serial", work + "/gone", False, ""),
                "COM10": ("mapped-serial", target, True, "rs485=kernel rts-on-send=1 delay-before=5 rx-during-tx")}
        if got != want:
            problems.append("--json: %s, not %s" % (got, want))
        code, check_out, _ = run_vakor(vakor, ["ports", "--check"], extra_env=env)
        if code != 4:
            problems.append("--check: exit status %d, not 4" % code)
        problems += check_texts("--check", check_out, [
            "line 3: COM9: a serial target that is not an absolute path; every open of COM9 fails with -1033",
            "line 5: COM11: rx-during-tx without rs485=kernel",
            "3 names mapped, 2 faulty lines\n"], [])
    finally:
        s.stop()
    if problems:
        raise Failure("\n  ".join(problems) + "\n--- stdout\n" + out + "--- stderr\n" + err)


def case_ports_mapping_beside(vakor, sim, work):
    """Without VAKOR_PORTS the file is VakorDLL.ports beside the library vakor loaded (a copy
    of it in a directory of its own, loaded through LD_LIBRARY_PATH), not beside vakor;
    VAKOR_PORTS, when set, is read instead."""
    listing = subprocess.run(["ldd", vakor], capture_output=True, text=True, check=True).stdout
    library = [line.split() for line in listing.splitlines() if "libVakorDLL" in line]
    if not library or len(library[0]) < 3:
        raise Failure("ldd does not show libVakorDLL:\n" + listing)
    soname, path = library[0][0], library[0][2]
    beside = os.path.join(work, "lib")
    os.makedirs(beside)
    with open(path, "rb") as src, open(os.path.join(beside, soname), "wb") as dst:
        dst.write(src.read())
    with open(os.path.join(beside, "VakorDLL.ports"), "w") as f:
        f.write("COM9 rfc2217://127.0.0.1:4001\nCOM10 tcp://127.0.0.1 9600 8N1\n")
    other = os.path.join(work, "other.ports")
    with open(other, "w") as f:
        f.write("COM11 tcp://127.0.0.1:4003\n")
    links = os.path.join(work, "links")
    os.makedirs(links)
    beside_file = "VakorDLL.ports beside the library"
    table = [
        ({}, 4, ["%s line 2: COM10: no port number after the host" % beside_file, "1 name mapped, 1 faulty line\n"], ["COM11"]),
        ({"VAKOR_PORTS": ""}, 4, ["%s line 2: COM10" % beside_file], []),
        ({"VAKOR_PORTS": other}, 0, ["VAKOR_PORTS (%s): 1 name mapped, 0 faulty lines\n" % other], ["COM9", "COM10"]),
    ]
    problems = []
    for extra, status, wanted, unwanted in table:
        extra = dict(extra, LD_LIBRARY_PATH=beside)
        code, out, err = run_vakor(vakor, ["ports", "--check", "--com-dir", links], extra_env=extra)
        if code != status:
            problems.append("%s: exit status %d, not %d" % (extra, code, status))
        problems += check_texts(str(extra), out, wanted, unwanted)
    # Without the copy, the library in the build tree has no file beside it.
    code, out, err = run_vakor(vakor, ["ports", "--check"])
    problems += check_texts("the build's own library", out, ["no port mapping"], ["COM9"])
    if problems:
        raise Failure("\n  ".join(problems))


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}


def main():
    return run_named_case(__doc__, "tools_ports.py", CASES,
                          lambda vakor, sim, name, work: CASES[name](vakor, sim, work), "vakor-ports-")


if __name__ == "__main__":
    sys.exit(main())
