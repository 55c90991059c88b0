# SPDX-License-Identifier: MIT
"""The Python module vakordll against the library of this build and vakor-sim."""
import gc
import os
import pickle
import re
import subprocess
import sys
import threading
import time

import pytest

import vakordll
from vakordll import Port, VakorError

# One device plays every pass-through failure, chosen by the request's data.
SCRIPT = """\
05 status 5
0C bad-check
0E bad-length
0F long
00 silent
*  echo
"""


def packet(code: int, body: bytes) -> bytes:
    """A device packet: 01, the length (little endian), code, body, check bytes A and B."""
    head = bytes([0x01]) + (len(body) + 6).to_bytes(2, "little") + bytes([code]) + body
    check = 0
    for byte in head:
        check ^= byte
    return head + bytes([check, check ^ 0xFF])


def test_version():
    assert vakordll.version() == "VakorDll " + os.environ["VAKOR_VERSION"]


@pytest.mark.parametrize("data", [b"", b"\x01\x02", b"\xab\x0c\xff\x00", bytes(range(248))],
                         ids=["empty", "0102", "high digits", "a reply of 255 bytes"])
def test_pass_through_sends_the_data_and_returns_the_checked_reply(devices, data):
    device = devices()
    with Port("COM1") as port:
        reply = port.pass_through(data)
    # The library got upper-case hex text: the device saw exactly these data bytes.
    assert device.requests(at_least=1) == [packet(0x10, data)]
    assert reply.raw == packet(0x10, b"\x00" + data)
    assert reply.data == data


def test_transmit_and_receive_carry_raw_bytes(devices):
    devices()
    request = packet(0x10, b"\x01\x02")
    with Port("COM1") as port:
        assert port.transmit(b"") == 0
        assert port.transmit(request) == len(request)
        reply = packet(0x10, b"\x00\x01\x02")
        assert port.receive(5) == reply[:5]  # the rest waits for the next receive
        assert port.receive() == reply[5:]
        assert port.transmit(bytearray(request)) == len(request)  # any bytes-like object
        assert port.receive() == reply


@pytest.mark.parametrize("opened, changes, expected", [
    # Baud as an int, as set takes it; Frame as text.
    (dict(), [], {"Baud": 9600, "Frame": "8N1"}),
    (dict(baud=4800, frame="7o2"), [], {"Baud": 4800, "Frame": "7O2"}),
    (dict(frame="5N1.5"), [], {"Frame": "5N1.5"}),
    (dict(), [("Baud", 19200), ("Frame", "7e2")], {"Baud": 19200, "Frame": "7E2"}),
    (dict(), [("Baud", "115200"), ("Frame", "8S1")], {"Baud": 115200, "Frame": "8S1"}),
    (dict(baud=3000000000), [], {"Baud": 3000000000}),  # above 2^31: the library writes it negative
])
def test_get_and_set_baud_and_frame(devices, opened, changes, expected):
    devices()
    with Port("COM1", **opened) as port:
        for name, value in changes:
            port.set(name, value)
        assert {name: port.get(name) for name in expected} == expected


def test_the_receive_timeout_is_one_value_for_the_process(devices):
    devices(name="COM1")
    devices(name="COM2")
    # With no port open the value waits for the next port that opens (set by the fixture).
    assert vakordll.get_timeout() == 400
    with Port("COM1") as first:
        assert vakordll.get_timeout() == 400  # now read from the library
        vakordll.set_timeout(700)
        with Port("COM2") as second:
            assert vakordll.get_timeout() == 700
            vakordll.set_timeout(300)  # through whichever port is open: both receive with it
            for port in (first, second):
                started = time.monotonic()
                with pytest.raises(VakorError) as failure:
                    port.receive()
                assert failure.value.code == vakordll.VAKOR_E_TIMEOUT
                assert 0.25 <= time.monotonic() - started < 2.0  # 300 ms, not 700 or 2500
        with pytest.raises(ValueError, match="set_timeout"):
            first.get("Timeout")
        with pytest.raises(ValueError, match="set_timeout"):
            first.set("Timeout", 100)
    assert vakordll.get_timeout() == 300
    for wrong in (-1, 65536):
        with pytest.raises(ValueError):
            vakordll.set_timeout(wrong)
    assert vakordll.get_timeout() == 300


def stop_device(port, device):
    device.stop()
    return port


# The failure codes the module can meet: (case, what to do, code, name). Each "what" gets the
# port open on COM1 (a device playing SCRIPT) and its device. Every pass-through failure leaves
# the port usable.
FAILURES = [
    ("name below COM1", lambda port, device: Port("COM0"), -1053, "VAKOR_E_PORT_NAME", None),
    ("name in lower case", lambda port, device: Port("com1"), -1053, "VAKOR_E_PORT_NAME", None),
    ("no such port", lambda port, device: Port("COM9"), -1033, "VAKOR_E_PORT_UNAVAILABLE",
     r"/ports/COM9: no such file or directory$"),
    ("port in use", lambda port, device: Port("COM1"), -1033, "VAKOR_E_PORT_UNAVAILABLE",
     r"/ports/COM1: in use: locked by process %d \(.+\)$" % os.getpid()),
    ("baud rate 0", lambda port, device: Port("COM2", baud=0), -1036, "VAKOR_E_INVALID_PARAMETER",
     r"^the line cannot take a baud rate of 0$"),
    ("command over 249 bytes", lambda port, device: port.pass_through(bytes(250)), -1002, "VAKOR_E_ARGUMENT", None),
    ("device status 5", lambda port, device: port.pass_through(b"\x05"), -1100, "VAKOR_E_TRANSFER", None),
    ("wrong check byte", lambda port, device: port.pass_through(b"\x0c"), -1001, "VAKOR_E_REPLY_CHECK", None),
    ("wrong length field", lambda port, device: port.pass_through(b"\x0e"), -1055, "VAKOR_E_REPLY_LENGTH", None),
    ("reply over 255 bytes", lambda port, device: port.pass_through(b"\x0f"), -1055, "VAKOR_E_REPLY_LENGTH", None),
    ("no reply", lambda port, device: port.pass_through(b"\x00"), -1032, "VAKOR_E_NO_REPLY", None),
    ("nothing to receive", lambda port, device: port.receive(), -1030, "VAKOR_E_TIMEOUT", None),
    ("malformed frame", lambda port, device: port.set("Frame", "8X1"), -1050, "VAKOR_E_PARAMETER", None),
    ("parameter name in lower case", lambda port, device: port.get("baud"), -1050, "VAKOR_E_PARAMETER", None),
    ("baud rate refused", lambda port, device: port.set("Baud", 0), -1051, "VAKOR_E_SETTINGS",
     r"^the line cannot take a baud rate of 0$"),
    ("request not sent: device gone",
     lambda port, device: stop_device(port, device).pass_through(b"\x01"), -1031, "VAKOR_E_SEND",
     r"hung up|input/output error"),
    ("receive: device gone (a number no count can be)",
     lambda port, device: stop_device(port, device).receive(), 1167, "ERROR_DEVICE_NOT_CONNECTED",
     r"hung up|input/output error"),
]


@pytest.mark.parametrize("case, action, code, name, reason", FAILURES, ids=[row[0] for row in FAILURES])
def test_failures_raise_vakor_error_with_code_name_meaning_and_reason(devices, tmp_path, case, action, code, name,
                                                                      reason):
    script = tmp_path / "script"
    script.write_text(SCRIPT)
    device = devices("--script", str(script))
    devices(name="COM2")
    with Port("COM1") as port:
        with pytest.raises(VakorError) as failure:
            action(port, device)
        error = failure.value
        assert (error.code, error.name) == (code, name)
        # The library's reason, read from its trace (the module's own file: VAKOR_TRACE unset).
        if reason is None:
            assert error.reason is None
        else:
            assert error.reason is not None and re.search(reason, error.reason), error.reason
        why = f" (why: {error.reason})" if error.reason else ""
        assert str(error) == f"{error.function}: {name} ({code}): {error.meaning}{why}"
        assert pickle.loads(pickle.dumps(error)).reason == error.reason
        if error.function == "Vakor_PassThroughCmd" and device.process.poll() is None:
            assert port.pass_through(b"\x01\x02").data == b"\x01\x02"


def test_a_code_means_what_it_means_for_its_function():
    assert vakordll.describe(-1100, "Vakor_PassThroughCmd")[1] == "the device reported a nonzero status"
    assert vakordll.describe(-1100, "Vakor_Transmit")[1] == "the transfer could not be set up"
    assert VakorError(77, "Vakor_Receive").meaning == "a platform error number passed through by the library"
    assert VakorError(-7, "Vakor_Receive").name == ""


@pytest.mark.parametrize("arguments, error", [
    (dict(name="COM1", frame="9N1"), ValueError),
    (dict(name="COM1", frame="8X1"), ValueError),
    (dict(name="COM1", frame="8N3"), ValueError),
    (dict(name="COM1", frame="8N"), ValueError),
    (dict(name="COM1", frame="8N1 "), ValueError),
    (dict(name="COM1", baud=-1), ValueError),
    (dict(name="COM1", baud=2 ** 32), ValueError),
    (dict(name="COM1", baud="9600"), TypeError),
    (dict(name="COM1\0x"), ValueError),
    (dict(name="COM\u00b9"), ValueError),
    (dict(name=b"COM1"), TypeError),
])
def test_arguments_the_library_cannot_take_raise_before_the_open(devices, arguments, error):
    devices()
    with pytest.raises(error):
        Port(**arguments)
    with Port("COM1"):  # nothing was opened
        pass


@pytest.mark.parametrize("call", [
    lambda port: port.pass_through(3),  # bytes(3) would be three zero bytes
    lambda port: port.pass_through("0102"),
    lambda port: port.transmit(8),
    lambda port: port.transmit("\x01"),
    lambda port: port.receive("255"),
], ids=["pass_through(int)", "pass_through(str)", "transmit(int)", "transmit(str)", "receive(str)"])
def test_data_that_is_not_bytes_raises_before_anything_is_sent(devices, call):
    device = devices()
    with Port("COM1") as port:
        with pytest.raises(TypeError):
            call(port)
    assert device.requests() == []


def test_the_context_manager_closes_the_port_on_an_exception(devices):
    devices()
    with pytest.raises(RuntimeError):
        with Port("COM1") as port:
            raise RuntimeError("in the with block")
    assert port.closed
    with pytest.raises(ValueError, match="closed"):
        port.pass_through(b"\x01")
    port.close()  # a second close does nothing
    with Port("COM1") as again:  # the exclusive open succeeds: the first one is really closed
        assert again.pass_through(b"\x01").data == b"\x01"


def test_a_port_dropped_without_close_is_closed_with_a_warning(devices):
    devices()
    port = Port("COM1")
    with pytest.warns(ResourceWarning, match="COM1 was not closed"):
        del port
        gc.collect()
    with Port("COM1") as again:  # the exclusive open succeeds
        assert again.pass_through(b"\x01").data == b"\x01"


def exchange_many(port, tag, count, errors):
    try:
        for i in range(count):
            data = bytes([tag, i])
            reply = port.pass_through(data)
            if reply.data != data:
                errors.append(f"{tag}: sent {data.hex()}, got {reply.data.hex()}")
    except Exception as e:  # reported by the test, not lost in the thread
        errors.append(f"{tag}: {e!r}")


def run_threads(*jobs):
    errors = []
    threads = [threading.Thread(target=exchange_many, args=(port, tag, 10, errors)) for port, tag in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    return errors


def test_two_ports_on_two_threads(devices):
    com1, com2 = devices(name="COM1"), devices(name="COM2")
    with Port("COM1") as first, Port("COM2") as second:
        assert run_threads((first, 1), (second, 2)) == []
    assert [request[4] for request in com1.requests(at_least=10)] == [1] * 10
    assert [request[4] for request in com2.requests(at_least=10)] == [2] * 10


def test_threads_sharing_one_port_take_turns(devices):
    device = devices()
    with Port("COM1") as port:
        assert run_threads((port, 1), (port, 2)) == []
    assert sorted(request[4] for request in device.requests(at_least=20)) == [1] * 10 + [2] * 10


# Where the reason is read, in a process of its own (the library reads VAKOR_TRACE once): the
# module's own file after enable_reasons() (gone at exit), the file VAKOR_TRACE names (kept);
# none with the trace on stderr, and none without a trace (the module makes no file of the
# device's data unless asked to).
REASON_PROGRAM = """
import sys
import vakordll
if sys.argv[1] == "own":
    vakordll.enable_reasons()
try:
    vakordll.Port("COM9")
except vakordll.VakorError as e:
    print(repr(e.reason))
print(vakordll._trace_path)
"""


@pytest.mark.parametrize("trace, reason_seen, file_kept", [("own", True, False), ("file", True, True),
                                                            ("stderr", False, None), (None, False, None)])
def test_the_reason_comes_from_the_trace(tmp_path, trace, reason_seen, file_kept):
    env = {k: v for k, v in os.environ.items() if k != "VAKOR_TRACE"}
    env.update(VAKOR_COM_DIR=str(tmp_path), TMPDIR=str(tmp_path))
    if trace == "file":
        env["VAKOR_TRACE"] = str(tmp_path / "user-trace.log")
    elif trace == "stderr":
        env["VAKOR_TRACE"] = "stderr"
    done = subprocess.run([sys.executable, "-c", REASON_PROGRAM, str(trace)], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    reason, path = done.stdout.splitlines()
    if reason_seen:
        assert reason == repr(str(tmp_path / "COM9") + ": no such file or directory")
        assert os.path.exists(path) == file_kept
    else:
        assert (reason, path) == ("None", "None")
        assert ('why="' in done.stderr) == (trace == "stderr")  # the trace on stderr has it
        assert os.listdir(tmp_path) == []  # no file of the module's own


def test_where_the_library_is_looked_for(tmp_path):
    beside = tmp_path / "libVakorDLL.so.1"
    look = vakordll._library_path
    assert look({}, str(tmp_path), "linux") == "libVakorDLL.so.1"  # the loader's search
    beside.write_bytes(b"")
    assert look({}, str(tmp_path), "linux") == str(beside)
    assert look({"VAKOR_LIBRARY": "/opt/x/libVakorDLL.so.1"}, str(tmp_path), "linux") == "/opt/x/libVakorDLL.so.1"
    assert look({}, str(tmp_path), "win32") == "VakorDLL.dll"
