#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the callers' declarations in other languages against the C header.

  check_declarations.py HEADER [--bas FILE] [--cs FILE] [--pas FILE --soname NAME] [--def FILE]
                        [--stdcall-def FILE]
  check_declarations.py --self-test HEADER BAS CS [PAS SONAME]

For every function the header declares (VAKOR_API ... VAKOR_CALL name(args)), each
declaration file must declare the same function once, with the same number of arguments,
each argument of a kind that passes what the header's type needs (a text in, a text buffer,
a byte buffer, a pointer to a 32-bit integer, a 32-bit or an 8-bit value) and the same kind
of result; and nothing the header does not declare. The Visual Basic file must do so in both
branches (PtrSafe for VBA7, plain for VB6), the C# file with StdCall and ANSI strings. The
Pascal unit is read as each compiler it serves reads it (Delphi and Free Pascal, on Windows
and elsewhere, its conditional directives worked out for each): stdcall and 'VakorDLL.dll'
on Windows, cdecl and the shared library's SONAME elsewhere, {$MODE DELPHI} under Free Pascal,
and only types of one width everywhere (Integer, Cardinal, Byte, PAnsiChar, PByte). The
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

# Pascal: (passing, type), passing "" for a value (const is a value too), "var" for a reference.
# Integer and Cardinal are 32 bits in every Delphi and Free Pascal; LongInt and LongWord are 64
# bits on some Delphi targets, and PChar is wide from Delphi 2009 on: none of those passes.
PAS_KINDS = {
    TEXT_IN: {("", "pansichar")},
    TEXT_OUT: {("", "pansichar")},
    BYTES: {("", "pbyte")},
    INT_REF: {("var", "integer"), ("", "pinteger")},
    I32: {("", "integer")},
    U32: {("", "cardinal")},
    U8: {("", "byte")},
}
# The compilers the Pascal unit serves, by the symbols each defines (Delphi 5 and earlier
# define WIN32 without MSWINDOWS), and what the declarations must say there.
PAS_TARGETS = [
    ("Delphi, 32-bit Windows", {"MSWINDOWS", "WIN32"}, "windows"),
    ("Delphi 5, 32-bit Windows", {"WIN32"}, "windows"),
    ("Delphi, 64-bit Windows", {"MSWINDOWS", "WIN64"}, "windows"),
    ("Delphi, Linux", {"LINUX", "POSIX"}, "other"),
    ("Free Pascal, 32-bit Windows", {"FPC", "MSWINDOWS", "WINDOWS", "WIN32"}, "windows"),
    ("Free Pascal, 64-bit Windows", {"FPC", "MSWINDOWS", "WINDOWS", "WIN64"}, "windows"),
    ("Free Pascal, Linux", {"FPC", "UNIX", "LINUX"}, "other"),
]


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


def result_kind(void, result, int32_type, language, unnamed, problems):
    """What a declaration returns: "none" for a Sub or procedure (void names it; it must have no
    result type), "int32" for the language's 32-bit integer type, else the type as written
    (unnamed when there is none)."""
    if void:
        if result:
            problems.append(f"a {void} with a result type")
        return "none"
    return "int32" if (result or "").lower() == int32_type else f"{language} {result or unnamed}"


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
        res = result_kind(kind.lower() == "sub" and "Sub", result, "long", "VB", "Variant", problems)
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


def pascal_active_text(text, defines):
    """The Pascal text as a compiler with these symbols defined reads it: comments removed, the
    {$IFDEF}/{$IFNDEF}/{$ELSE}/{$ENDIF} branches not taken left out, {$DEFINE} applied. Returns
    (text, the other directives met in the branches taken, upper case)."""
    defines = set(defines)
    out, directives, stack = [], [], []
    active = True
    i = 0
    while i < len(text):
        if text.startswith("{$", i):
            end = text.index("}", i)
            words = text[i + 2:end].split()
            word = words[0].upper() if words else ""
            arg = words[1].upper() if len(words) > 1 else ""
            if word in ("IFDEF", "IFNDEF"):
                stack.append((active, active and ((arg in defines) == (word == "IFDEF"))))
                active = stack[-1][1]
            elif word == "ELSE":
                if not stack:
                    raise CheckError("{$ELSE} without {$IFDEF}")
                outer, taken = stack[-1]
                active = outer and not taken
            elif word in ("ENDIF", "IFEND"):
                if not stack:
                    raise CheckError("{$ENDIF} without {$IFDEF}")
                active = stack.pop()[0]
            elif active and word == "DEFINE":
                defines.add(arg)
            elif active and word == "UNDEF":
                defines.discard(arg)
            elif active:
                directives.append(" ".join(w.upper() for w in words))
            i = end + 1
        elif text[i] == "{":
            i = text.index("}", i) + 1
            out.append(" ")
        elif text.startswith("(*", i):
            i = text.index("*)", i) + 2
            out.append(" ")
        elif text.startswith("//", i):
            end = text.find("\n", i)
            i = len(text) if end < 0 else end
        elif text[i] == "'":
            end = text.index("'", i + 1)
            if active:
                out.append(text[i:end + 1])
            i = end + 1
        else:
            if active:
                out.append(text[i])
            i += 1
    if stack:
        raise CheckError("{$IFDEF} without {$ENDIF}")
    return "".join(out), directives


def check_pas(path, functions, constants, soname, errors):
    text = open(path, encoding="utf-8").read()
    wants = {"windows": ("stdcall", "VakorDLL.dll"), "other": ("cdecl", soname)}
    for target, defines, system in PAS_TARGETS:
        where = f"{path} [{target}]"
        try:
            active, directives = pascal_active_text(text, defines)
        except (CheckError, ValueError) as e:
            errors.append(f"{where}: {e}")
            continue
        if "FPC" in defines and "MODE DELPHI" not in directives:
            errors.append(f"{where}: no {{$MODE DELPHI}}: Free Pascal reads the unit in its own mode")
        if not re.search(r"^\s*unit\s+VakorDLL\s*;", active, re.I | re.M):
            errors.append(f"{where}: not the unit VakorDLL (Free Pascal wants the unit named as its file)")
        interface = re.split(r"\bimplementation\b", active, flags=re.I)[0]
        strings, consts = {}, {}
        for m in re.finditer(r"\b(\w+)\s*=\s*'([^']*)'\s*;", interface):
            strings[m.group(1).lower()] = m.group(2)
        for m in re.finditer(r"\b(VAKOR_\w+)\s*=\s*(-?\d+)\s*;", interface):
            consts[m.group(1)] = int(m.group(2))
        convention, library = wants[system]
        declared = {}
        header = re.compile(r"\b(function|procedure)\s+(\w+)\s*(?:\(([^)]*)\))?\s*(?::\s*(\w+))?\s*;"
                            r"((?:\s*\w+\s*;)*?)\s*external\s+([^;]*?)\s*;", re.I | re.S)
        found = 0
        for m in header.finditer(interface):
            found += 1
            kind, name, params, result, calling, external = m.groups()
            problems = []
            conventions = [c.lower() for c in re.findall(r"\w+", calling)]
            if conventions != [convention]:
                problems.append(f"calling convention {' '.join(conventions) or 'none (register)'}, not {convention}")
            em = re.fullmatch(r"(?:'([^']*)'|(\w+))(?:\s+name\s+'([^']*)')?", external, re.I)
            lib = em and (em.group(1) if em.group(1) is not None else strings.get(em.group(2).lower()))
            if lib != library:
                problems.append(f"external {external} is {lib!r}, not '{library}'")
            if em and em.group(3) is not None and em.group(3) != name:
                problems.append(f"name '{em.group(3)}': the exports are undecorated, the function's name is the export")
            res = result_kind(kind.lower() == "procedure" and "procedure", result, "integer", "Pascal", "nothing",
                              problems)
            arg_checks = []
            for group in [g.strip() for g in (params or "").split(";") if g.strip()]:
                gm = re.fullmatch(r"(?:(var|const|out|constref)\s+)?([\w\s,]+?)\s*:\s*(\w+)", group, re.I)
                if not gm:
                    problems.append(f"cannot read the parameters '{group}'")
                    arg_checks.append(lambda k: False)
                    continue
                passing = {"var": "var", "out": "var", "constref": "var"}.get((gm.group(1) or "").lower(), "")
                for _ in gm.group(2).split(","):
                    arg_checks.append(lambda k, p=passing, t=gm.group(3).lower(): (p, t) in PAS_KINDS[k])
            declared.setdefault(name, []).append((res, arg_checks, problems))
        if found != len(re.findall(r"\b(?:function|procedure)\s+\w+", interface, re.I)):
            errors.append(f"{where}: a function this check cannot read")
        compare(where, functions, declared, errors)
        compare_constants(where, constants, consts, errors)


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


def run(header, bas=None, cs=None, pas=None, soname=None, def_file=None, stdcall_def=None):
    errors = []
    functions, constants = parse_header(header)
    if bas:
        check_bas(bas, functions, constants, errors)
    if cs:
        check_cs(cs, functions, constants, errors)
    if pas:
        if not soname:
            raise CheckError("--pas needs --soname, the name the unit loads the library by outside Windows")
        check_pas(pas, functions, constants, soname, errors)
    if def_file:
        check_def(def_file, functions, errors, stdcall=False)
    if stdcall_def:
        check_def(stdcall_def, functions, errors, stdcall=True)
    return functions, errors


# Faults the check must catch: (file, description, old text, new text, count).
PAS_CONV = "\n  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external VakorLibrary;"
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
    ("bas", "parity codes swapped", "VAKOR_PARITY_ODD As Long = 1", "VAKOR_PARITY_ODD As Long = 2", 1),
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
    ("cs", "a stop-bits code missing", "        public const int VAKOR_STOP_BITS_ONE_AND_HALF = 1;\n", "", 1),
    ("pas", "an argument dropped", "Parity, StopBits, DataBits: Byte): Integer;", "Parity, StopBits: Byte): Integer;", 1),
    ("pas", "an argument added", "Vakor_CloseSerialPort(Port: Integer)", "Vakor_CloseSerialPort(Port, Extra: Integer)", 1),
    ("pas", "the length by value", "var Length: Integer", "Length: Integer", 1),
    ("pas", "LongInt for Integer (64 bits on some Delphi targets)", "Vakor_Receive(Port: Integer;",
     "Vakor_Receive(Port: LongInt;", 1),
    ("pas", "LongWord for Cardinal", "BaudRate: Cardinal", "BaudRate: LongWord", 1),
    ("pas", "PChar for PAnsiChar (wide from Delphi 2009 on)", "Vakor_GetDllVersion(Buffer: PAnsiChar)",
     "Vakor_GetDllVersion(Buffer: PChar)", 1),
    ("pas", "Word for Byte", "Parity, StopBits, DataBits: Byte", "Parity, StopBits, DataBits: Word", 1),
    ("pas", "cdecl on Windows", "Count: Cardinal): Integer;\n  {$IFDEF MSWINDOWS}stdcall",
     "Count: Cardinal): Integer;\n  {$IFDEF MSWINDOWS}cdecl", 1),
    ("pas", "stdcall outside Windows", "Capacity: Cardinal): Integer;\n  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl",
     "Capacity: Cardinal): Integer;\n  {$IFDEF MSWINDOWS}stdcall{$ELSE}stdcall", 1),
    ("pas", "no calling convention (Delphi's register)", "Vakor_CloseSerialPort(Port: Integer): Integer;" + PAS_CONV,
     "Vakor_CloseSerialPort(Port: Integer): Integer;\n  external VakorLibrary;", 1),
    ("pas", "the library's development name outside Windows", "'libVakorDLL.so.1'", "'libVakorDLL.so'", 1),
    ("pas", "a wrong library name on Windows", "VakorLibrary = 'VakorDLL.dll';", "VakorLibrary = 'Vakor.dll';", 1),
    ("pas", "a decorated export name", "Vakor_OpenSerialPort(Name: PAnsiChar; BaudRate: Cardinal; Parity, StopBits, "
     "DataBits: Byte): Integer;" + PAS_CONV, "Vakor_OpenSerialPort(Name: PAnsiChar; BaudRate: Cardinal; Parity, "
     "StopBits, DataBits: Byte): Integer;" + PAS_CONV[:-1] + " name 'Vakor_OpenSerialPort@20';", 1),
    ("pas", "a function left out", "function Vakor_SetSerialPortPara(Port: Integer; Name: PAnsiChar; Value: PAnsiChar): "
     "Integer;" + PAS_CONV + "\n", "", 1),
    ("pas", "a function renamed", "function Vakor_PassThroughCmd(", "function Vakor_PassThruCmd(", 1),
    ("pas", "the version as a function", "procedure Vakor_GetDllVersion(Buffer: PAnsiChar);",
     "function Vakor_GetDllVersion(Buffer: PAnsiChar): Integer;", 1),
    ("pas", "a wrong constant", "VAKOR_E_TIMEOUT = -1030;", "VAKOR_E_TIMEOUT = -1003;", 1),
    ("pas", "a stop-bits code wrong", "VAKOR_STOP_BITS_TWO = 2;", "VAKOR_STOP_BITS_TWO = 1;", 1),
    ("pas", "no {$MODE DELPHI} under Free Pascal", "{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}", "", 1),
    ("pas", "Delphi 5's WIN32 not taken for Windows", "{$IFDEF WIN32}{$IFNDEF MSWINDOWS}{$DEFINE MSWINDOWS}{$ENDIF}{$ENDIF}",
     "", 1),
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


def self_test(header, bas, cs, pas=None, soname=None):
    paths = {"bas": bas, "cs": cs, "pas": pas}
    originals = {which: open(path, encoding="utf-8").read() for which, path in paths.items() if path}
    _, errors = run(header, bas=bas, cs=cs, pas=pas, soname=soname)
    if errors:
        print("self-test: the original files do not pass:\n  " + "\n  ".join(errors))
        return 1

    def faults(tmp):
        for which, description, old, new, count in MUTATIONS:
            if which not in originals:
                continue
            text = originals[which]
            if old not in text:
                yield f"{which}: {description}", None
                continue
            if count == -1:  # the last occurrence only
                head, _, tail = text.rpartition(old)
                text = head + new + tail
            else:
                text = text.replace(old, new, count)
            mutant = dict(paths)
            mutant[which] = os.path.join(tmp, "mutant." + which)
            with open(mutant[which], "w", encoding="utf-8") as f:
                f.write(text)
            yield f"{which}: {description}", run(header, soname=soname, **mutant)[1]

    with tempfile.TemporaryDirectory() as tmp:
        return judge_faults(faults(tmp))


def main(argv):
    try:
        if len(argv) in (5, 7) and argv[1] == "--self-test":
            return self_test(*argv[2:])
        if len(argv) < 2 or argv[1].startswith("-"):
            print(__doc__)
            return 2
        header, options = argv[1], {}
        rest = argv[2:]
        if len(rest) % 2:
            print(__doc__)
            return 2
        for flag, value in zip(rest[::2], rest[1::2]):
            key = {"--bas": "bas", "--cs": "cs", "--pas": "pas", "--soname": "soname", "--def": "def_file",
                   "--stdcall-def": "stdcall_def"}.get(flag)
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
    checked = ", ".join(os.path.basename(p) for key, p in options.items() if key != "soname")
    return verdict(errors, f"{len(functions)} functions ({', '.join(sorted(functions))}) match in {checked}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
