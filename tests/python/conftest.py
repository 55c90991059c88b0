# SPDX-License-Identifier: MIT
"""Fixtures of the Python module's tests: devices played by vakor-sim on pseudo-terminals.

ctest sets VAKOR_SIM (the simulator), VAKOR_LIBRARY (the library of this build), PYTHONPATH (the
module in packaging/python, the simulator's helper in tools/sim) and VAKOR_VERSION (the
project's version).
"""
import os
from pathlib import Path
from typing import Callable, List

import pytest

import vakordll
from vakor_sim import Device

# The library's reasons on VakorError, from the module's own trace file (tests of the reasons).
vakordll.enable_reasons()


@pytest.fixture
def devices(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Callable[..., Device]:
    """devices(*options, name="COM1"): starts a vakor-sim in this test's port directory."""
    directory = tmp_path / "ports"
    monkeypatch.setenv("VAKOR_COM_DIR", str(directory))
    started: List[Device] = []

    def start(*options: str, name: str = "COM1") -> Device:
        started.append(Device(os.environ["VAKOR_SIM"], tmp_path, directory, name, list(options)))
        return started[-1]

    yield start
    for device in started:
        device.stop()


@pytest.fixture(autouse=True)
def short_timeout() -> None:
    """Every test starts with a receive timeout of 400 ms, so that the silent cases are quick."""
    vakordll.set_timeout(400)
