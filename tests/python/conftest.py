"""Fixtures of the Python module's tests: devices played by vakor-sim on pseudo-terminals.

ctest sets VAKOR_SIM (the simulator), VAKOR_LIBRARY (the library of this build), PYTHONPATH (the
module in packaging/python) and VAKOR_VERSION (the project's version).
"""
import os
import signal
import subprocess
import time
from pathlib import Path
from typing import Callable, List

import pytest

import vakordll


class Device:
    """One vakor-sim, linked as DIR/NAME, with its exchange log."""

    def __init__(self, work: Path, directory: Path, name: str, options: List[str]) -> None:
        self.name = name
        self.log = work / f"{name}.log"
        ready = work / f"{name}.ready"
        self.process = subprocess.Popen(
            [os.environ["VAKOR_SIM"], "--dir", str(directory), "--name", name, "--ready-file", str(ready),
             "--log", str(self.log), *options],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not ready.exists():
            if self.process.poll() is not None:
                raise RuntimeError(f"vakor-sim {options} exited: {self.process.stderr.read().decode()}")
            if time.monotonic() > deadline:
                raise RuntimeError("vakor-sim not ready within 20 s")
            time.sleep(0.02)

    def requests(self) -> List[bytes]:
        """The requests the device has seen, from its log ("... #1 request (8) 01 08 ...")."""
        found = []
        for line in self.log.read_text().splitlines():
            words = line.split()
            if len(words) > 4 and words[3] == "request":
                found.append(bytes.fromhex("".join(words[5:])))
        return found

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=20)


@pytest.fixture
def devices(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Callable[..., Device]:
    """devices(*options, name="COM1"): starts a vakor-sim in this test's port directory."""
    directory = tmp_path / "ports"
    monkeypatch.setenv("VAKOR_COM_DIR", str(directory))
    started: List[Device] = []

    def start(*options: str, name: str = "COM1") -> Device:
        started.append(Device(tmp_path, directory, name, list(options)))
        return started[-1]

    yield start
    for device in started:
        device.stop()


@pytest.fixture(autouse=True)
def short_timeout() -> None:
    """Every test starts with a receive timeout of 400 ms, so that the silent cases are quick."""
    vakordll.set_timeout(400)
