# SPDX-License-Identifier: MIT
"""How the module takes each function's result, on a stand-in library (fake_library.c) that
returns the result a case names: what can be a handle or a count is one, the rest raises."""
import importlib.machinery
import os
import sys
import types

import pytest

import vakordll as real

RAISES = "raises VakorError with the result as its code"
OPEN = None  # the call is the open itself

# (case, the call on a port the stand-in opened, the result it then returns, what the module gives)
RESULTS = [
    ("open: a handle", OPEN, 65536, 65536),
    ("open: 0 is no handle", OPEN, 0, RAISES),
    ("open: a code", OPEN, -1033, RAISES),
    ("close: a platform error", lambda port: port.close(), 6, RAISES),
    ("transmit: the count", lambda port: port.transmit(bytes(8)), 8, 8),
    ("transmit: fewer", lambda port: port.transmit(bytes(8)), 3, 3),
    ("transmit: more than sent", lambda port: port.transmit(bytes(8)), 9, RAISES),
    ("transmit: a code", lambda port: port.transmit(bytes(8)), -1035, RAISES),
    ("receive: the count", lambda port: port.receive(5), 5, b"\xa5" * 5),
    ("receive: nothing", lambda port: port.receive(5), 0, b""),
    ("receive: more than asked", lambda port: port.receive(5), 6, RAISES),
    ("receive: a platform error", lambda port: port.receive(5), 1167, RAISES),
    ("get: the value", lambda port: port.get("Baud"), 0, 2500),
    ("get: Frame stays text", lambda port: port.get("Frame"), 0, "2500"),
    ("get: a platform error", lambda port: port.get("Baud"), 31, RAISES),
    ("set: a platform error", lambda port: port.set("Baud", 9600), 87, RAISES),
    ("pass-through: the reply", lambda port: port.pass_through(b"").raw, 0, bytes.fromhex("01 07 00 10 00 16 E9")),
    ("pass-through: a platform error", lambda port: port.pass_through(b""), 995, RAISES),
]


@pytest.fixture
def fake(monkeypatch):
    """A second copy of the module, on the stand-in library."""
    monkeypatch.setenv("VAKOR_LIBRARY", os.environ["VAKOR_FAKE_LIBRARY"])
    loader = importlib.machinery.SourceFileLoader("vakordll_on_fake", real.__file__)
    module = types.ModuleType(loader.name)
    module.__file__ = loader.path  # where it looks for a library beside itself
    sys.modules[loader.name] = module  # where its dataclasses look themselves up
    loader.exec_module(module)
    assert module.version() == "VakorDll fake"
    yield module
    del sys.modules[loader.name]


@pytest.mark.parametrize("case, call, result, expected", RESULTS, ids=[row[0] for row in RESULTS])
def test_what_cannot_be_a_handle_or_a_count_raises(fake, monkeypatch, case, call, result, expected):
    def returns(n):
        monkeypatch.setenv("VAKOR_FAKE_RESULT", str(n))

    returns(result if call is OPEN else 65536)
    port = None
    try:
        port = fake.Port("COM1")
        if call is not OPEN:
            returns(result)
        outcome = port._handle if call is OPEN else call(port)
    except fake.VakorError as e:
        outcome = (RAISES, e.code)
    finally:
        returns(0)
        if port is not None:
            port.close()
    assert outcome == ((RAISES, result) if expected == RAISES else expected)
