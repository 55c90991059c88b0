#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python module's cost per call against bare ctypes, on a call that returns at once.

  python_overhead.py --sim VAKOR_SIM [--quick]

(the module and the simulator's helper on PYTHONPATH, the library in VAKOR_LIBRARY). On one open
port on a vakor-sim device: vakordll.get_timeout() (its two locks, the choice of a port, a
buffer, the text to an int) and Port.get("Baud") (the port's lock, a buffer, the text), each
against bare ctypes, Vakor_GetSerialPortPara(handle, b"Timeout" or b"Baud", buffer) on a buffer
made once, through a function object of its own with the module's declarations. Batches of
calls, the module's and the bare ones alternating; the figure is the median over the batches of
the time per call. Prints ROW lines for scripts/bench; reported, not judged.
"""
import argparse
import ctypes
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import vakordll
from vakor_sim import Device


def per_call_us(call, count):
    started = time.perf_counter_ns()
    for _ in range(count):
        call()
    return (time.perf_counter_ns() - started) / count / 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    calls, batches = (200, 3) if args.quick else (20000, 15)

    with tempfile.TemporaryDirectory(prefix="vakor-bench-") as work:
        directory = Path(work) / "ports"
        os.environ["VAKOR_COM_DIR"] = str(directory)
        device = Device(args.sim, Path(work), directory)
        try:
            with vakordll.Port("COM1") as port:
                bare = ctypes.CDLL(os.environ["VAKOR_LIBRARY"]).Vakor_GetSerialPortPara
                result, arguments = vakordll._FUNCTIONS["Vakor_GetSerialPortPara"]
                bare.restype, bare.argtypes = result, arguments
                handle, buffer = port._handle, ctypes.create_string_buffer(vakordll.VAKOR_PARA_SIZE)

                # (row, what, the module's call, the parameter the bare call reads)
                pairs = [("9a", "vakordll.get_timeout()", vakordll.get_timeout, b"Timeout"),
                         ("9b", 'Port.get("Baud")', lambda: port.get("Baud"), b"Baud")]
                figures = []
                for key, what, module_call, name in pairs:

                    def bare_call(name=name):
                        if bare(handle, name, buffer) != 0:
                            raise RuntimeError("bare Vakor_GetSerialPortPara failed")

                    module_call(), bare_call()  # warm up: the code paths run once
                    module_times, bare_times = [], []
                    for _ in range(batches):
                        module_times.append(per_call_us(module_call, calls))
                        bare_times.append(per_call_us(bare_call, calls))
                    figures.append((key, what, name.decode(), module_times, bare_times))
        finally:
            device.stop()

    for key, what, name, module_times, bare_times in figures:
        module_us, bare_us = statistics.median(module_times), statistics.median(bare_times)
        print(f"ROW\t{key}\tPython: {what} per call, median of {batches} x {calls}\t{module_us:.2f} us\t"
              f"{bare_us:.2f} us (bare ctypes)\t{module_us / bare_us:.2f}\t(reported; +{module_us - bare_us:.2f} us)\t-")
        print(f"# Python {what} per call (us, {batches} batches of {calls}): module {min(module_times):.2f}.."
              f"{max(module_times):.2f}, bare ctypes Vakor_GetSerialPortPara \"{name}\" {min(bare_times):.2f}.."
              f"{max(bare_times):.2f}; {sys.implementation.name} {sys.version.split()[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
