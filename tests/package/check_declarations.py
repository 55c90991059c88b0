#!/usr/bin/env python3
"""Checks the Windows callers' declarations against the C header.

  check_declarations.py HEADER [--bas FILE] [--cs FILE] [--def FILE] [--stdcall-def FILE]
  check_declarations.py --self-test HEADER BAS CS

For every function the header declares (VAKOR_API ... VAKOR_CALL name(args)), each
declaration file must declare the same function once, with the same number of arguments,
each argument of a kind that passes what the header's type needs (a text in, a text buffer,
a byte buffer, a pointer to a 32-bit integer, a 32-bit or an 8-bit value) and the same kind
of result; and nothing the header does not declare. The Visual Basic file must do so in both
branches (PtrSafe for VBA7, plain for VB6), the C# file with StdCall and ANSI strings. The
VAKOR_* numeric constants must carry the header's values. The .def files must name the same
functions (the __stdcall one with the argument bytes, 4 per argument on i686).

--self-test makes faulty copies of the declaration files (an argument dropped or added, a
function missing or renamed, ByRef for ByVal, a wrong constant, no StdCall, ...) and fails
unless the check rejects every one of them and accepts the originals.
"""
import os
import re
import sys
import tempfile

# Argument kinds, from the header's C types.
TEXT_IN, TEXT_OUT, BYTES, INT_REF, I32, U32, U8 = "text in", "text buffer", "byte buffer", \
    "int32 pointer", "int32", "uint32", "uint8"

C_KINDS = {
    "const char*": TEXT_IN,
    "char*": TEXT_OUT,
    "const uint8_t*": BYTES,
    "uint8_t*": BYTES,
    "int32_t*": INT_REF,
    "int32_t": I32,
    "uint32_t": U32,
    "uint8_t": U8,
}
C_RESULTS = {"int32_t": "int32", "void": "none"}

# What each kind may be declared as. Visual Basic: (ByVal|ByRef, type); the text buffer is a
# String passed ByVal (VB hands the DLL a pointer to an ANSI copy and copies it back).
BAS_KINDS = {
    TEXT_IN: {("byval", "string")},
    TEXT_OUT: {("byval", "string")},
    BYTES: {("byref", "byte")},
    INT_REF: {("byref", "long")},
    I32: {("byval", "long")},
    U32: {("byval", "long")},
    U8: {("byval", "byte")},
}
CS_KINDS = {
    TEXT_IN: {"string"},
    TEXT_OUT: {"byte[]", "stringbuilder"},
    BYTES: {"byte[]"},
    INT_REF: {"ref int", "ref int32"},
    I32: {"int", "int32"},
    U32: {"uint", "uint32"},
    U8: {"byte"},
}


class CheckError(Exception):
    pass


def strip_c_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def parse_header(path):
    text = strip_c_comments(open(path, encoding="utf-8").read())
    functions = {}
    pattern = re.compile(r"VAKOR_API\s+([\w\s\*]+?)\s*VAKOR_CALL\s+(\w+)\s*\(([^)]*)\)\s*;")
    for m in pattern.finditer(text):
        result, name, args = " ".join(m.group(1).split()), m.group(2), m.group(3).strip()
        if result not in C_RESULTS:
            raise CheckError(f"{path}: {name}: result type '{result}' is not one this check knows")
        kinds = []
        if args and args != "void":
            for arg in args.split(","):
                arg = " ".join(arg.replace("*", " * ").split())
                am = re.fullmatch(r"((?:const )?\w+)((?: \*)*) (\w+)", arg)
                if not am:
                    raise CheckError(f"{path}: {name}: cannot read the argument '{arg}'")
                ctype = am.group(1) + am.group(2).replace(" ", "")
                if ctype not in C_KINDS:
                    raise CheckError(f"{path}: {name}: argument type '{ctype}' is not one this check knows")
                kinds.append(C_KINDS[ctype])
        if name in functions:
            raise CheckError(f"{path}: {name} declared twice")
        functions[name] = (C_RESULTS[result], kinds)
    if not functions:
        raise CheckError(f"{path}: no VAKOR_API functions found")
    constants = {}
    for m in re.finditer(r"^\s*#\s*define\s+(VAKOR_\w+)\s+\(?\s*(-?\d+)\s*\)?\s*$", text, flags=re.M):
        constants[m.group(1)] = int(m.group(2))
    if not constants:
        raise CheckError(f"{path}: no VAKOR_* constants found")
    return functions, constants


def compare(where, functions, declared, errors):
    """declared: name -> list of (result, kinds-or-None, [argument descriptions], problems)."""
    for name in sorted(set(functions) | set(declared)):
        if name not in declared:
            errors.append(f"{where}: {name} is missing")
            continue
        if name not in functions:
            errors.append(f"{where}: {name} is not a function of the header")
            continue
        entries = declared[name]
        if len(entries) != 1:
            errors.append(f"{where}: {name} is declared {len(entries)} times")
            continue
        result, args, problems = entries[0]
        want_result, want_kinds = functions[name]
        errors.extend(f"{where}: {name}: {p}" for p in problems)
        if result != want_result:
            errors.append(f"{where}: {name}: result is {result}, the header's is {want_result}")
        if len(args) != len(want_kinds):
            errors.append(f"{where}: {name}: {len(args)} arguments, the header has {len(want_kinds)}")
            continue
        for i, (arg_ok, kind) in enumerate(zip(args, want_kinds), 1):
            if not arg_ok(kind):
                errors.append(f"{where}: {name}: argument {i} cannot pass the header's {kind}")


def compare_constants(where, constants, found, errors):
    for name, value in sorted(constants.items()):
        if name not in found:
            errors.append(f"{where}: constant {name} is missing")
        elif found[name] != value:
            errors.append(f"{where}: constant {name} is {found[name]}, the header's is {value}")
    for name in sorted(set(found) - set(constants)):
        errors.append(f"{where}: constant {name} is not in the header")


def join_vb_lines(text):
    # Comments (outside strings) go; " _" continues a line.
    lines = []
    for raw in text.splitlines():
        line, in_string = [], False
        for ch in raw:
            if ch == '"':
                in_string = not in_string
            if ch == "'" and not in_string:
                break
            line.append(ch)
        lines.append("".join(line).rstrip())
    joined, current = [], ""
    for line in lines:
        if line.endswith(" _"):
            current += line[:-2] + " "
        else:
            joined.append(current + line)
            current = ""
    if current:
        joined.append(current)
    return joined


def check_bas(path, functions, constants, errors):
    lines = join_vb_lines(open(path, encoding="utf-8").read())
    branches = {"VBA7": {}, "VB6": {}}
    branch = None
    consts = {}
    declare = re.compile(r"\s*(?:Public\s+|Private\s+)?Declare\s+(PtrSafe\s+)?(Function|Sub)\s+(\w+)\s+"
                         r"Lib\s+\"([^\"]*)\"\s*(?:Alias\s+\"([^\"]*)\"\s*)?\((.*)\)\s*(?:As\s+(\w+))?\s*$", re.I)
    for number, line in enumerate(lines, 1):
        s = line.strip()
        if re.fullmatch(r"#If\s+VBA7\s+Then", s, re.I):
            branch = "VBA7"
            continue
        if re.fullmatch(r"#Else", s, re.I) and branch == "VBA7":
            branch = "VB6"
            continue
        if re.fullmatch(r"#End\s+If", s, re.I):
            branch = None
            continue
        cm = re.fullmatch(r"(?:Public\s+|Private\s+)?Const\s+(VAKOR_\w+)\s+As\s+Long\s*=\s*(-?\d+)", s, re.I)
        if cm:
            consts[cm.group(1)] = int(cm.group(2))
            continue
        if not re.search(r"\bDeclare\b", s, re.I):
            continue
        m = declare.fullmatch(s)
        if not m:
            errors.append(f"{path}:{number}: cannot read the Declare statement")
            continue
        if branch is None:
            errors.append(f"{path}:{number}: Declare outside the #If VBA7 / #Else branches")
            continue
        ptrsafe, kind, name, lib, alias, args, result = m.groups()
        problems = []
        if lib.lower() != "vakordll.dll":
            problems.append(f'Lib "{lib}", not "VakorDLL.dll"')
        if alias:
            problems.append(f'Alias "{alias}": the exports are undecorated, no alias is needed')
        if branch == "VBA7" and not ptrsafe:
            problems.append("no PtrSafe in the VBA7 branch (64-bit Office refuses it)")
        if branch == "VB6" and ptrsafe:
            problems.append("PtrSafe in the VB6 branch (VB6 does not know it)")
        if kind.lower() == "sub":
            res = "none"
            if result:
                problems.append("a Sub with a result type")
        else:
            res = "int32" if (result or "").lower() == "long" else f"VB {result or 'Variant'}"
        arg_checks = []
        for arg in [a.strip() for a in args.split(",")] if args.strip() else []:
            am = re.fullmatch(r"(?:(ByVal|ByRef)\s+)?(\w+)(\(\))?\s+As\s+(\w+)", arg, re.I)
            if not am:
                problems.append(f"cannot read the argument '{arg}'")
                arg_checks.append(lambda k: False)
                continue
            # VB passes ByRef unless told: an argument without ByVal is ByRef.
            passing = (am.group(1) or "ByRef").lower()
            vbtype = am.group(4).lower() + ("()" if am.group(3) else "")
            arg_checks.append(lambda k, p=passing, t=vbtype: (p, t) in BAS_KINDS[k])
        branches[branch].setdefault(name, []).append((res, arg_checks, problems))
    for branch, declared in branches.items():
        compare(f"{path} [{branch}]", functions, declared, errors)
    compare_constants(path, constants, consts, errors)


def check_cs(path, functions, constants, errors):
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    declared = {}
    consts = {}
    for m in re.finditer(r"\bconst\s+int\s+(VAKOR_\w+)\s*=\s*(-?\d+)\s*;", text):
        consts[m.group(1)] = int(m.group(2))
    pattern = re.compile(r"\[\s*DllImport\s*\((.*?)\)\s*\]\s*((?:public|internal|private)\s+)?static\s+extern\s+"
                         r"([\w\.\[\]]+)\s+(\w+)\s*\((.*?)\)\s*;", re.S)
    externs = 0
    for m in pattern.finditer(text):
        externs += 1
        attrs, _, result, name, args = m.groups()
        attrs = " ".join(attrs.split())
        problems = []
        lib = attrs.split(",")[0].strip()
        if lib not in ('"VakorDLL.dll"', "DllName"):
            problems.append(f"library {lib}, not VakorDLL.dll")
        if not re.search(r"CallingConvention\s*=\s*CallingConvention\.StdCall\b", attrs):
            problems.append("no CallingConvention.StdCall")
        if not re.search(r"CharSet\s*=\s*CharSet\.Ansi\b", attrs):
            problems.append("no CharSet.Ansi")
        if re.search(r"EntryPoint\s*=", attrs):
            problems.append("an EntryPoint: the exports are undecorated, the method's name is the export")
        res = {"int": "int32", "int32": "int32", "system.int32": "int32", "void": "none"}.get(
            result.lower(), f"C# {result}")
        arg_checks = []
        for arg in [a.strip() for a in args.split(",")] if args.strip() else []:
            arg = re.sub(r"\[\s*(?:In|Out|In\s*,\s*Out)\s*\]\s*", "", arg)
            if "MarshalAs" in arg:
                problems.append(f"'{arg}': MarshalAs is not expected here")
            am = re.fullmatch(r"((?:ref|out|in)\s+)?([\w\.]+(?:\[\])?)\s+(\w+)", arg)
            if not am:
                problems.append(f"cannot read the argument '{arg}'")
                arg_checks.append(lambda k: False)
                continue
            cstype = ((am.group(1) or "").strip() + " " + am.group(2).split(".")[-1].lower()).strip()
            arg_checks.append(lambda k, t=cstype: t in CS_KINDS[k])
        declared.setdefault(name, []).append((res, arg_checks, problems))
    if externs != len(re.findall(r"\bDllImport\b", text)):
        errors.append(f"{path}: a DllImport this check cannot read")
    compare(path, functions, declared, errors)
    compare_constants(path, constants, consts, errors)


def check_def(path, functions, errors, stdcall):
    names = {}
    in_exports = False
    for number, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.split(";")[0].strip()
        if not line:
            continue
        if line.upper() == "EXPORTS":
            in_exports = True
            continue
        if not in_exports or line.upper().startswith("LIBRARY"):
            continue
        m = re.fullmatch(r"(\w+)(?:@(\d+))?\s+@(\d+)(?:\s+\w+)*", line)
        if not m:
            errors.append(f"{path}:{number}: cannot read '{line}'")
            continue
        names[m.group(1)] = int(m.group(2)) if m.group(2) else None
    for name in sorted(set(functions) | set(names)):
        if name not in names:
            errors.append(f"{path}: {name} is missing")
        elif name not in functions:
            errors.append(f"{path}: {name} is not a function of the header")
        elif stdcall:
            want = 4 * len(functions[name][1])
            if names[name] != want:
                errors.append(f"{path}: {name}@{names[name]}, its {len(functions[name][1])} arguments make @{want}")
        elif names[name] is not None:
            errors.append(f"{path}: {name} is decorated (@{names[name]}); the export table's names are not")


def run(header, bas=None, cs=None, def_file=None, stdcall_def=None):
    errors = []
    functions, constants = parse_header(header)
    if bas:
        check_bas(bas, functions, constants, errors)
    if cs:
        check_cs(cs, functions, constants, errors)
    if def_file:
        check_def(def_file, functions, errors, stdcall=False)
    if stdcall_def:
        check_def(stdcall_def, functions, errors, stdcall=True)
    return functions, errors


# Faults the check must catch: (file, description, old text, new text, count).
MUTATIONS = [
    ("bas", "VBA7: an argument dropped",
     'ByVal stopBits As Byte, ByVal dataBits As Byte) As Long', 'ByVal stopBits As Byte) As Long', 1),
    ("bas", "VB6: an argument dropped (second branch only)",
     "(ByVal port As Long, ByRef buffer As Byte, ByVal capacity As Long)", "(ByVal port As Long, ByRef buffer As Byte)", -1),
    ("bas", "an argument added",
     "Vakor_CloseSerialPort Lib \"VakorDLL.dll\" (ByVal port As Long)",
     "Vakor_CloseSerialPort Lib \"VakorDLL.dll\" (ByVal port As Long, ByVal extra As Long)", 1),
    ("bas", "the length by value", "ByRef cmdLength As Long", "ByVal cmdLength As Long", 1),
    ("bas", "a byte buffer by value", "ByRef reply As Byte", "ByVal reply As Byte", 1),
    ("bas", "ByVal left out (VB passes ByRef)", "(ByVal port As Long) As Long", "(port As Long) As Long", 1),
    ("bas", "a function left out", "Public Declare PtrSafe Function Vakor_Transmit", "' Public Declare PtrSafe Function Vakor_Transmit", 1),
    ("bas", "a function renamed", "Declare Function Vakor_Receive ", "Declare Function Vakor_Recieve ", 1),
    ("bas", "PtrSafe missing", "Public Declare PtrSafe Sub", "Public Declare Sub", 1),
    ("bas", "the version as a Function", "Declare Sub Vakor_GetDllVersion Lib \"VakorDLL.dll\" (ByVal buffer As String)",
     "Declare Function Vakor_GetDllVersion Lib \"VakorDLL.dll\" (ByVal buffer As String) As Long", 1),
    ("bas", "a wrong library name", 'Vakor_OpenSerialPort Lib "VakorDLL.dll"', 'Vakor_OpenSerialPort Lib "Vakor.dll"', 1),
    ("bas", "a wrong constant", "VAKOR_E_SEND As Long = -1031", "VAKOR_E_SEND As Long = -1013", 1),
    ("cs", "an argument dropped", "int Vakor_Transmit(int port, byte[] data, uint count)", "int Vakor_Transmit(int port, byte[] data)", 1),
    ("cs", "an argument added", "void Vakor_GetDllVersion([Out] byte[] buffer)", "void Vakor_GetDllVersion([Out] byte[] buffer, int size)", 1),
    ("cs", "the length not by ref", "ref int length", "int length", 1),
    ("cs", "a function left out",
     "        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]\n"
     "        public static extern int Vakor_CloseSerialPort(int port);\n", "", 1),
    ("cs", "a function renamed", "Vakor_SetSerialPortPara(int", "Vakor_SetSerialPortParam(int", 1),
    ("cs", "a handle as IntPtr", "Vakor_CloseSerialPort(int port)", "Vakor_CloseSerialPort(IntPtr port)", 1),
    ("cs", "no StdCall", "CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]\n"
     "        public static extern int Vakor_CloseSerialPort", "CharSet = CharSet.Ansi, ExactSpelling = true)]\n"
     "        public static extern int Vakor_CloseSerialPort", 1),
    ("cs", "Unicode strings", "CharSet = CharSet.Ansi,\n                   ExactSpelling = true, BestFitMapping = false, "
     "ThrowOnUnmappableChar = true)]\n        public static extern int Vakor_OpenSerialPort",
     "CharSet = CharSet.Unicode,\n                   ExactSpelling = true, BestFitMapping = false, "
     "ThrowOnUnmappableChar = true)]\n        public static extern int Vakor_OpenSerialPort", 1),
    ("cs", "a wrong constant", "VAKOR_REPLY_SIZE = 255;", "VAKOR_REPLY_SIZE = 256;", 1),
]


def verdict(errors, passed):
    """Prints the errors and FAIL, or OK and what passed; the exit status."""
    if errors:
        print("\n".join(errors))
        print(f"FAIL: {len(errors)} problems")
        return 1
    print(f"OK: {passed}")
    return 0


def judge_faults(faults):
    """faults: (label, errors) for each faulty copy, errors None when the copy could not be made
    (the text to change is not in the file). Prints a line for each and the total; returns 1
    unless every copy was made and rejected."""
    total = failures = 0
    for label, errors in faults:
        total += 1
        if errors is None:
            print(f"self-test: {label}: the text to change is not in the file")
        elif errors:
            print(f"self-test: {label}: rejected ({errors[0]})")
        else:
            print(f"self-test: {label}: NOT rejected")
        failures += not errors
    print(f"self-test: {total - failures} of {total} faults caught")
    return 1 if failures else 0


def self_test(header, bas, cs):
    originals = {"bas": open(bas, encoding="utf-8").read(), "cs": open(cs, encoding="utf-8").read()}
    _, errors = run(header, bas=bas, cs=cs)
    if errors:
        print("self-test: the original files do not pass:\n  " + "\n  ".join(errors))
        return 1

    def faults(tmp):
        for which, description, old, new, count in MUTATIONS:
            text = originals[which]
            if old not in text:
                yield f"{which}: {description}", None
                continue
            if count == -1:  # the last occurrence only
                head, _, tail = text.rpartition(old)
                text = head + new + tail
            else:
                text = text.replace(old, new, count)
            paths = {"bas": bas, "cs": cs}
            paths[which] = os.path.join(tmp, "mutant." + which)
            with open(paths[which], "w", encoding="utf-8") as f:
                f.write(text)
            yield f"{which}: {description}", run(header, bas=paths["bas"], cs=paths["cs"])[1]

    with tempfile.TemporaryDirectory() as tmp:
        return judge_faults(faults(tmp))


def main(argv):
    try:
        if len(argv) == 5 and argv[1] == "--self-test":
            return self_test(argv[2], argv[3], argv[4])
        if len(argv) < 2 or argv[1].startswith("-"):
            print(__doc__)
            return 2
        header, options = argv[1], {}
        rest = argv[2:]
        if len(rest) % 2:
            print(__doc__)
            return 2
        for flag, value in zip(rest[::2], rest[1::2]):
            key = {"--bas": "bas", "--cs": "cs", "--def": "def_file", "--stdcall-def": "stdcall_def"}.get(flag)
            if not key:
                print(__doc__)
                return 2
            options[key] = value
        if not options:
            print("check_declarations.py: nothing to check")
            return 2
        functions, errors = run(header, **options)
    except (CheckError, OSError) as e:
        print(f"check_declarations.py: {e}")
        return 1
    checked = ", ".join(os.path.basename(p) for p in options.values())
    return verdict(errors, f"{len(functions)} functions ({', '.join(sorted(functions))}) match in {checked}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
