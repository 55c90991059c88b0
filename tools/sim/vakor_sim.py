# SPDX-License-Identifier: MIT
"""vakor-sim from Python: a device on a pseudo-terminal, for tests and benchmarks."""
import signal
import subprocess
import time
from pathlib import Path
from typing import List, Sequence


class Device:
    """One vakor-sim, linked as DIRECTORY/NAME; its exchange log, messages and ready file go to
    WORK.

    Ready when the constructor returns; stop() ends it (and removes the link)."""

    def __init__(self, program: str, work: Path, directory: Path, name: str = "COM1",
                 options: Sequence[str] = ()) -> None:
        self.name = name
        self.log = work / f"{name}.log"
        ready = work / f"{name}.ready"
        errors = work / f"{name}.err"
        with open(errors, "wb") as sink:  # a file, which no amount of output can fill
            self.process = subprocess.Popen(
                [program, "--dir", str(directory), "--name", name, "--ready-file", str(ready), "--log",
                 str(self.log), *options],
                stdout=subprocess.DEVNULL, stderr=sink)
        deadline = time.monotonic() + 20
        while not ready.exists():
            if self.process.poll() is not None:
                raise RuntimeError(f"vakor-sim {list(options)} exited: {errors.read_text()}")
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("vakor-sim not ready within 20 s")
            time.sleep(0.02)

    def requests(self, at_least: int = 0, timeout: float = 5.0) -> List[bytes]:
        """The requests the device has seen, from its log ("... #1 request (8) 01 08 ...").

        The simulator logs an exchange once its reply has gone out, so a caller that has just
        read the reply can be ahead of the log: with at_least, wait up to timeout seconds for
        that many requests to be logged."""
        deadline = time.monotonic() + timeout
        while True:
            found = []
            for line in self.log.read_text().splitlines():
                words = line.split()
                if len(words) > 4 and words[3] == "request":
                    found.append(bytes.fromhex("".join(words[5:])))
            if len(found) >= at_least or time.monotonic() > deadline:
                return found
            time.sleep(0.01)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=20)
