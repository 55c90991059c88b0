#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the Python module's declarations against the C header and the result-code table.

  check_python.py HEADER CODES MODULE
  check_python.py --self-test HEADER CODES MODULE

HEADER is include/VakorDLL.h, CODES src/interface/result_codes.hpp, MODULE vakordll.py. The
module is imported (it loads the library only at its first call) and must declare, in its
_FUNCTIONS table, every function of the header once with ctypes types of the header's widths
and signedness; its VAKOR_* constants must carry the header's values; its tables of result
codes and platform errors must hold the rows of CODES (code, operation, name, meaning) in the
same order; and it must choose WinDLL (__stdcall) on 32-bit Windows only.

--self-test makes faulty copies of MODULE (an argument dropped, a signed type for an unsigned
one, a function missing, a wrong constant, a meaning changed, a row dropped, ...) and fails
unless the check rejects every one of them and accepts the original.
"""
import ctypes
import importlib.machinery
import os
import re
import sys
import tempfile
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_declarations import (BYTES, I32, INT_REF, TEXT_IN, TEXT_OUT, U8, U32,  # noqa: E402
                                CheckError, compare, compare_constants, judge_faults, parse_header,
                                verdict)

# What each of the header's kinds may be declared as, by ctypes type.
PY_KINDS = {
    TEXT_IN: {ctypes.c_char_p},
    TEXT_OUT: {ctypes.c_char_p, ctypes.POINTER(ctypes.c_char)},
    BYTES: {ctypes.POINTER(ctypes.c_uint8)},
    INT_REF: {ctypes.POINTER(ctypes.c_int32)},
    I32: {ctypes.c_int32},
    U32: {ctypes.c_uint32},
    U8: {ctypes.c_uint8},
}
PY_RESULTS = {ctypes.c_int32: "int32", None: "none"}

# The loader each platform and pointer size must get: __stdcall exists on 32-bit Windows only.
LOADERS = [("win32", 4, "WinDLL"), ("win32", 8, "CDLL"), ("linux", 8, "CDLL"), ("linux", 4, "CDLL")]


def parse_codes(path):
    """{table name: [(code, operation, name, meaning)]} of the library's result-code table, and
    under "Operation" the operations it knows."""
    text = open(path, encoding="utf-8").read()
    tables = {}
    string = r'"((?:[^"\\]|\\.)*)"'
    row = re.compile(rf"\{{\s*(-?\d+)\s*,\s*Operation::(\w+)\s*,\s*{string}\s*,\s*{string}\s*,\s*{string}\s*\}}")
    for m in re.finditer(r"ResultCode\s+(\w+)\[\]\s*=\s*\{(.*?)\n\};", text, flags=re.S):
        rows = []
        for line in m.group(2).splitlines():
            line = line.strip()
            if not line or line.startswith("//"):
                continue
            r = row.fullmatch(line.rstrip(","))
            if not r:
                raise CheckError(f"{path}: cannot read the row '{line}'")
            unescape = lambda s: re.sub(r"\\(.)", r"\1", s)  # noqa: E731
            rows.append((int(r.group(1)), r.group(2), unescape(r.group(3)), unescape(r.group(4))))
        tables[m.group(1)] = rows
    for name in ("kResultCodes", "kPlatformErrors"):
        if not tables.get(name):
            raise CheckError(f"{path}: no table {name}")
    m = re.search(r"enum\s+class\s+Operation\b[^{]*\{([^}]*)\}", text)
    if not m:
        raise CheckError(f"{path}: no enum class Operation")
    tables["Operation"] = [word.strip() for word in m.group(1).split(",") if word.strip()]
    return tables


def load_module(path):
    loader = importlib.machinery.SourceFileLoader("vakordll_under_check", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    sys.modules[loader.name] = module  # where its dataclasses look themselves up
    try:
        loader.exec_module(module)
    except Exception as e:  # a faulty copy may not even import
        raise CheckError(f"{path}: cannot import it: {e!r}")
    finally:
        del sys.modules[loader.name]
    return module


def compare_rows(where, table, want, found, errors):
    found = list(found)
    for i in range(max(len(want), len(found))):
        w = want[i] if i < len(want) else None
        f = tuple(found[i]) if i < len(found) else None
        if w != f:
            errors.append(f"{where}: {table} row {i + 1} is {f}, the library's table has {w}")
            return


def check(header, codes, module_path):
    errors = []
    functions, constants = parse_header(header)
    tables = parse_codes(codes)
    module = load_module(module_path)

    declared = {}
    for name, (result, arguments) in getattr(module, "_FUNCTIONS", {}).items():
        res = PY_RESULTS.get(result, f"ctypes {getattr(result, '__name__', result)}")
        checks = [lambda kind, t=t: t in PY_KINDS[kind] for t in arguments]
        declared.setdefault(name, []).append((res, checks, []))
    if not declared:
        errors.append(f"{module_path}: no _FUNCTIONS table")
    compare(module_path, functions, declared, errors)

    found = {k: v for k, v in vars(module).items() if k.startswith("VAKOR_") and isinstance(v, int)}
    compare_constants(module_path, constants, found, errors)

    compare_rows(module_path, "_RESULT_CODES", tables["kResultCodes"], getattr(module, "_RESULT_CODES", ()), errors)
    compare_rows(module_path, "_PLATFORM_ERRORS", tables["kPlatformErrors"],
                 getattr(module, "_PLATFORM_ERRORS", ()), errors)

    # The operation of every function with a result, by which a code's meaning is chosen.
    operations = getattr(module, "_OPERATIONS", {})
    with_result = {name for name, (result, _) in functions.items() if result != "none"}
    if set(operations) != with_result:
        errors.append(f"{module_path}: _OPERATIONS names {sorted(operations)}, the functions with a result are "
                      f"{sorted(with_result)}")
    for name, operation in operations.items():
        if operation not in tables["Operation"]:
            errors.append(f"{module_path}: _OPERATIONS gives {name} the operation {operation}, which the library's "
                          f"table does not have")

    for platform, pointer_bytes, loader in LOADERS:
        got = module._loader_name(platform, pointer_bytes)
        if got != loader:
            errors.append(f"{module_path}: {platform} with {8 * pointer_bytes}-bit pointers loads with {got}, "
                          f"not {loader}")
    return functions, errors


# Faults the check must catch: (description, old text, new text).
MUTATIONS = [
    ("an argument dropped", '"Vakor_OpenSerialPort": (_I32, (ctypes.c_char_p, _U32, _U8, _U8, _U8))',
     '"Vakor_OpenSerialPort": (_I32, (ctypes.c_char_p, _U32, _U8, _U8))'),
    ("an argument added", '"Vakor_CloseSerialPort": (_I32, (_I32,))', '"Vakor_CloseSerialPort": (_I32, (_I32, _I32))'),
    ("a signed count", '"Vakor_Transmit": (_I32, (_I32, _BYTES, _U32))', '"Vakor_Transmit": (_I32, (_I32, _BYTES, _I32))'),
    ("the length by value", "(_I32, ctypes.POINTER(_I32), ctypes.c_char_p, _BYTES)", "(_I32, _I32, ctypes.c_char_p, _BYTES)"),
    ("a text for a byte buffer", '"Vakor_Receive": (_I32, (_I32, _BYTES, _U32))',
     '"Vakor_Receive": (_I32, (_I32, ctypes.c_char_p, _U32))'),
    ("a function missing", '    "Vakor_SetSerialPortPara": (_I32, (_I32, ctypes.c_char_p, ctypes.c_char_p)),\n', ""),
    ("a function renamed", '"Vakor_GetSerialPortPara": (_I32,', '"Vakor_GetSerialPortParam": (_I32,'),
    ("a function's name misspelt for its operation", '"Vakor_PassThroughCmd": "PassThrough"',
     '"Vakor_PassThroughCommand": "PassThrough"'),
    ("an operation the table does not have", '"Vakor_Transmit": "Transmit"', '"Vakor_Transmit": "Send"'),
    ("the version with a result", '"Vakor_GetDllVersion": (None,', '"Vakor_GetDllVersion": (_I32,'),
    ("a wrong constant", "VAKOR_E_SEND = -1031", "VAKOR_E_SEND = -1013"),
    ("a constant missing", "VAKOR_COMMAND_MAX = 498\n", ""),
    ("a parity code wrong", "VAKOR_PARITY_MARK = 3", "VAKOR_PARITY_MARK = 4"),
    ("a meaning changed", '"no reply was received"', '"no reply received"'),
    ("a name changed", '(-1053, "Any", "VAKOR_E_PORT_NAME"', '(-1053, "Any", "VAKOR_E_NAME"'),
    ("a call's own meaning dropped",
     '    (-1100, "PassThrough", "VAKOR_E_TRANSFER", "the device reported a nonzero status"),\n', ""),
    ("a call's own meaning for another call", '(-1030, "Transmit",', '(-1030, "Receive",'),
    ("a platform error dropped",
     '    (1167, "Any", "ERROR_DEVICE_NOT_CONNECTED", "the line went away (device unplugged)"),\n', ""),
    ("no __stdcall on 32-bit Windows", 'return "WinDLL" if platform == "win32" and pointer_bytes == 4 else "CDLL"',
     'return "CDLL"'),
    ("__stdcall on 64-bit Windows", 'return "WinDLL" if platform == "win32" and pointer_bytes == 4 else "CDLL"',
     'return "WinDLL" if platform == "win32" else "CDLL"'),
]


def self_test(header, codes, module_path):
    _, errors = check(header, codes, module_path)
    if errors:
        print("self-test: the original module does not pass:\n  " + "\n  ".join(errors))
        return 1
    original = open(module_path, encoding="utf-8").read()

    def faults(tmp):
        for description, old, new in MUTATIONS:
            if original.count(old) != 1:  # the change must have one place
                yield description, None
                continue
            mutant = os.path.join(tmp, "vakordll.py")
            with open(mutant, "w", encoding="utf-8") as f:
                f.write(original.replace(old, new))
            try:
                yield description, check(header, codes, mutant)[1]
            except CheckError as e:
                yield description, [str(e)]

    with tempfile.TemporaryDirectory() as tmp:
        return judge_faults(faults(tmp))


def main(argv):
    try:
        if len(argv) == 5 and argv[1] == "--self-test":
            return self_test(*argv[2:])
        if len(argv) != 4 or argv[1].startswith("-"):
            print(__doc__)
            return 2
        functions, errors = check(*argv[1:])
    except (CheckError, OSError) as e:
        print(f"check_python.py: {e}")
        return 1
    return verdict(errors, f"{len(functions)} functions, the constants and the result codes match in "
                           f"{os.path.basename(argv[3])}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
