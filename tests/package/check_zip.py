#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the Windows package (scripts/package --windows).

  check_zip.py contents ZIP SOURCE_DIR VERSION
      the listing (exactly the files the package promises), both DLLs (machine, exports
      with their ordinals, imports of Windows' own DLLs only), both vakor.exe (machine,
      imports of the DLL's functions and of Windows' own DLLs only), the MinGW import
      libraries' symbols (__stdcall names on x86), the Visual C++ import libraries'
      short-import records, the text files against the source tree, README.txt naming every
      file and the topics a user of the zip needs, and the Python wheels (python/*.whl): their
      files, tags, metadata and RECORD, the DLL each carries (the zip's DLL of the architecture
      its tag names) and that the module finds that DLL first
  check_zip.py python DIST_DIR SOURCE_DIR VERSION
      the pure wheel (the module alone, tag py3-none-any) and the sdist of scripts/package --python
  check_zip.py link ZIP SOURCE_DIR VERSION ARCH CALLER.c
      builds CALLER.c with ARCH's MinGW compiler against the package's header and import
      library, and the Visual C++ caller (tests/windows/msvc_caller.c) with clang for the MSVC
      target and lld-link against the package's VakorDLL.lib, and checks that each program
      imports the eight functions from VakorDLL.dll
"""
import base64
import hashlib
import importlib.util
import os
import re
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_declarations import parse_header  # noqa: E402

ARCHES = {"i686": ("x86", 0x14C), "x86_64": ("x64", 0x8664)}
# Each Windows wheel's platform tag, for the DLL of its folder.
WHEEL_TAGS = {"x86": "win32", "x64": "win_amd64"}


def pe_tables(data):
    """(machine, characteristics, exports {name: ordinal}, imports {dll: [names]}) of a PE image."""
    if data[:2] != b"MZ":
        raise ValueError("not an MZ image")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, nsections, _, _, _, opt_size, characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = opt + (96 if magic == 0x10B else 112)
    sections = []
    for i in range(nsections):
        s = opt + opt_size + 40 * i
        vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, s + 8)
        sections.append((va, max(vsize, rawsize), raw))

    def off(rva):
        for va, size, raw in sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError(f"RVA {rva:#x} in no section")

    def cstr(rva):
        o = off(rva)
        return data[o:data.index(b"\0", o)].decode("ascii")

    exports = {}
    exp_rva, exp_size = struct.unpack_from("<II", data, dirs)
    if exp_size:
        e = off(exp_rva)
        base, _, nnames, _, names_rva, ords_rva = struct.unpack_from("<IIIIII", data, e + 16)
        for i in range(nnames):
            name_rva = struct.unpack_from("<I", data, off(names_rva) + 4 * i)[0]
            index = struct.unpack_from("<H", data, off(ords_rva) + 2 * i)[0]
            exports[cstr(name_rva)] = base + index
    imports = {}
    imp_rva, imp_size = struct.unpack_from("<II", data, dirs + 8)
    if imp_size:
        d = off(imp_rva)
        while True:
            lookup, _, _, name_rva, thunks = struct.unpack_from("<IIIII", data, d)
            if name_rva == 0:
                break
            names = []
            t = off(lookup or thunks)
            width, flag = (4, 0x80000000) if magic == 0x10B else (8, 1 << 63)
            while True:
                entry = struct.unpack_from("<I" if width == 4 else "<Q", data, t)[0]
                if entry == 0:
                    break
                names.append(f"#{entry & 0xFFFF}" if entry & flag else cstr((entry & 0x7FFFFFFF) + 2))
                t += width
            imports[cstr(name_rva)] = names
            d += 20
    return machine, characteristics, exports, imports


def short_imports(data):
    """{symbol: (machine, type, imported name, dll)} of the short-import records in an archive."""
    if data[:8] != b"!<arch>\n":
        raise ValueError("not an archive")
    records = {}
    offset = 8
    while offset + 60 <= len(data):
        size = int(data[offset + 48:offset + 58])
        body = data[offset + 60:offset + 60 + size]
        if body[:4] == b"\0\0\xff\xff":
            machine, _, _, _, flags = struct.unpack_from("<HIIHH", body, 6)
            symbol, dll = (t.decode("ascii") for t in body[20:].split(b"\0")[:2])
            name_type = (flags >> 2) & 7
            # What the program imports by: the symbol itself (1), without its prefix (2), and
            # also without its @N suffix (3); 0 imports by ordinal.
            name = symbol
            if name_type in (2, 3):
                name = name.lstrip("?@_")
            if name_type == 3:
                name = name.split("@")[0]
            records[symbol] = (machine, flags & 3, name if name_type else None, dll)
        offset += 60 + size + (size & 1)
    return records


def check_msvc_lib(where, data, arch, functions):
    """The records a Visual C++ caller links against: for each function the symbol the
    compiler references (_Name@N for __stdcall on x86, Name on x64), code, for the right
    machine, importing the DLL's undecorated name from VakorDLL.dll; nothing else."""
    errors = []
    try:
        records = short_imports(data)
    except (ValueError, struct.error) as e:
        return [f"{where}: {e}"]
    machine = ARCHES[arch][1]
    want = {(f"_{name}@{4 * len(args)}" if arch == "i686" else name): name for name, (_, args) in functions.items()}
    for symbol, name in sorted(want.items()):
        got = records.get(symbol)
        if got != (machine, 0, name, "VakorDLL.dll"):
            errors.append(f"{where}: {symbol} is {got}, expected code for machine {machine:#x} importing "
                          f"{name} from VakorDLL.dll")
    for symbol in sorted(set(records) - set(want)):
        errors.append(f"{where}: {symbol} is not a function of the header")
    return errors


def expected_files(top):
    files = [f"{top}/README.txt", f"{top}/LICENSE.txt", f"{top}/VakorDLL.bas", f"{top}/VakorDLL.cs",
             f"{top}/VakorDLL.pas", f"{top}/vakordll.py"]
    version = top.split("-")[1]
    files += [f"{top}/python/vakordll-{version}-py3-none-{tag}.whl" for tag in WHEEL_TAGS.values()]
    for folder in ("x86", "x64"):
        files += [f"{top}/{folder}/bin/VakorDLL.dll", f"{top}/{folder}/bin/vakor.exe",
                  f"{top}/{folder}/lib/libVakorDLL.dll.a", f"{top}/{folder}/lib/VakorDLL.lib",
                  f"{top}/{folder}/lib/VakorDLL.def", f"{top}/{folder}/include/VakorDLL.h"]
    files.append(f"{top}/x86/lib/VakorDLL-stdcall.def")
    return sorted(files)


# What README.txt must tell a Windows user of the zip, beside naming each file in it: the
# port mapping (network and serial lines), the call trace, vakor.exe's main commands and its
# exit statuses, the line-setting constants.
README_TOPICS = ["VakorDLL.ports", "VAKOR_PORTS", "rfc2217://", "tcp://", "serial:", "VAKOR_TRACE",
                 "vakor ports", "vakor ports --check", "vakor pass", "--interval", "vakor scan", "Visual C++",
                 "VakorDLL.lib", "VAKOR_PARITY_NONE", "VAKOR_STOP_BITS_ONE_AND_HALF", "Exit status",
                 "4 ports --check", "130 pass --repeat"]


def readme_gaps(readme, top):
    """What README.txt leaves out: a file of the zip (by its path there, as Windows writes it)
    or a topic."""
    text = " ".join(readme.split())
    gaps = []
    for name in expected_files(top):
        path = name[len(top) + 1:].replace("/", "\\")
        if path == "README.txt":
            continue
        if path not in text:
            gaps.append(f"README.txt does not name {path}")
    return gaps + [f"README.txt does not speak of {t}" for t in README_TOPICS if t not in text]


def check_contents(zip_path, source, version):
    errors = []
    functions, _ = parse_header(os.path.join(source, "include/VakorDLL.h"))
    top = f"VakorDLL-{version}-windows"
    with zipfile.ZipFile(zip_path) as z:
        bad = z.testzip()
        if bad:
            errors.append(f"{bad}: CRC error")
        names = z.namelist()
        for info in z.infolist():
            print(f"{info.file_size:>9}  {info.filename}")
        files = sorted(n for n in names if not n.endswith("/"))
        want = expected_files(top)
        for n in sorted(set(want) - set(files)):
            errors.append(f"{n} is missing")
        for n in sorted(set(files) - set(want)):
            errors.append(f"{n} is not expected")

        def read(name):
            return z.read(name) if name in names else None

        alphabetical = {name: i for i, name in enumerate(sorted(functions), 1)}
        for arch, (folder, machine_want) in ARCHES.items():
            dll = read(f"{top}/{folder}/bin/VakorDLL.dll")
            if dll is None:
                continue
            try:
                machine, characteristics, exports, imports = pe_tables(dll)
            except (ValueError, struct.error) as e:
                errors.append(f"{folder}/bin/VakorDLL.dll: {e}")
                continue
            print(f"{folder}/bin/VakorDLL.dll: machine {machine:#x}, exports {exports}, imports {sorted(imports)}")
            if machine != machine_want:
                errors.append(f"{folder}/bin/VakorDLL.dll: machine {machine:#x}, not {machine_want:#x} ({arch})")
            if not characteristics & 0x2000:
                errors.append(f"{folder}/bin/VakorDLL.dll: not a DLL")
            if exports != alphabetical:
                errors.append(f"{folder}/bin/VakorDLL.dll: exports {exports}, expected {alphabetical}")
            others = sorted(d for d in imports if d.lower() not in ("kernel32.dll", "msvcrt.dll"))
            if others:
                errors.append(f"{folder}/bin/VakorDLL.dll imports {others}: it must need only KERNEL32 and msvcrt")

            # The tool: a program of the same machine that imports the DLL's functions as any
            # caller does, and besides only Windows' own DLLs (the C++ runtime linked in).
            tool = read(f"{top}/{folder}/bin/vakor.exe")
            if tool is not None:
                try:
                    machine, characteristics, _, imports = pe_tables(tool)
                except (ValueError, struct.error) as e:
                    errors.append(f"{folder}/bin/vakor.exe: {e}")
                else:
                    print(f"{folder}/bin/vakor.exe: machine {machine:#x}, imports {sorted(imports)}")
                    if machine != machine_want or characteristics & 0x2000:
                        errors.append(f"{folder}/bin/vakor.exe: machine {machine:#x} or a DLL, not a {arch} program")
                    tool_dlls = {d.lower(): names for d, names in imports.items()}
                    foreign = sorted(d for d in tool_dlls
                                     if d not in ("vakordll.dll", "kernel32.dll", "msvcrt.dll", "advapi32.dll",
                                                  "setupapi.dll"))
                    if foreign:
                        errors.append(f"{folder}/bin/vakor.exe imports {foreign}: only VakorDLL and Windows' own DLLs")
                    used = set(tool_dlls.get("vakordll.dll", []))
                    if not used or not used <= set(functions):
                        errors.append(f"{folder}/bin/vakor.exe imports {sorted(used)} from VakorDLL.dll")

            implib = read(f"{top}/{folder}/lib/libVakorDLL.dll.a")
            if implib is not None:
                with tempfile.NamedTemporaryFile(suffix=".a") as f:
                    f.write(implib)
                    f.flush()
                    symbols = set(re.findall(r"^\S*\s+I\s+(\S+)$",
                                             subprocess.run([f"{arch}-w64-mingw32-nm", f.name], check=True,
                                                            capture_output=True, text=True).stdout, flags=re.M))
                for name, (_, args) in sorted(functions.items()):
                    sym = f"__imp__{name}@{4 * len(args)}" if arch == "i686" else f"__imp_{name}"
                    if sym not in symbols:
                        errors.append(f"{folder}/lib/libVakorDLL.dll.a: no {sym}")

            msvc_lib = read(f"{top}/{folder}/lib/VakorDLL.lib")
            if msvc_lib is not None:
                errors += check_msvc_lib(f"{folder}/lib/VakorDLL.lib", msvc_lib, arch, functions)

            header = read(f"{top}/{folder}/include/VakorDLL.h")
            if header is not None and header != open(os.path.join(source, "include/VakorDLL.h"), "rb").read():
                errors.append(f"{folder}/include/VakorDLL.h differs from include/VakorDLL.h")
            defs = [("VakorDLL.def", "src/VakorDLL.def")]
            if folder == "x86":
                defs.append(("VakorDLL-stdcall.def", "src/platform/win32/VakorDLL-stdcall.def"))
            for packaged, original in defs:
                text = read(f"{top}/{folder}/lib/{packaged}")
                if text is not None and text != open(os.path.join(source, original), "rb").read():
                    errors.append(f"{folder}/lib/{packaged} differs from {original}")

        for packaged, original in (("VakorDLL.bas", "packaging/windows/VakorDLL.bas"),
                                   ("VakorDLL.cs", "packaging/windows/VakorDLL.cs"),
                                   ("VakorDLL.pas", "packaging/pascal/VakorDLL.pas"),
                                   ("vakordll.py", "packaging/python/vakordll.py"),
                                   ("README.txt", "packaging/windows/README.txt"),
                                   ("LICENSE.txt", "LICENSE")):
            text = read(f"{top}/{packaged}")
            if text is None:
                continue
            lines = text.split(b"\n")
            if lines[-1] != b"" or not all(line.endswith(b"\r") for line in lines[:-1]):
                errors.append(f"{packaged}: not every line ends in CR LF")
            want_text = open(os.path.join(source, original), "rb").read().replace(b"@VERSION@", version.encode())
            if text.replace(b"\r\n", b"\n") != want_text:
                errors.append(f"{packaged} differs from {original}")
        readme = read(f"{top}/README.txt") or b""
        if f"VakorDLL {version} for Windows".encode() not in readme:
            errors.append("README.txt does not name the version")
        errors += readme_gaps(readme.decode("utf-8", errors="replace"), top)
        for folder, tag in WHEEL_TAGS.items():
            wheel = read(f"{top}/python/vakordll-{version}-py3-none-{tag}.whl")
            dll = read(f"{top}/{folder}/bin/VakorDLL.dll")
            if wheel is not None and dll is not None:
                errors += check_wheel(f"python/vakordll-{version}-py3-none-{tag}.whl", wheel, tag, dll, source, version)
    return errors


def check_wheel(where, data, tag, zip_dll, source, version):
    """A Windows wheel: the module, py.typed and the DLL of its architecture, the metadata and the
    licence, a RECORD that matches, and the module's own lookup finding the DLL beside it."""
    errors = []
    info = f"vakordll-{version}.dist-info"
    want = {"vakordll/__init__.py", "vakordll/py.typed", "vakordll/VakorDLL.dll", f"{info}/LICENSE",
            f"{info}/METADATA", f"{info}/WHEEL", f"{info}/top_level.txt", f"{info}/RECORD"}
    if zip_dll is None:  # the pure wheel: the module alone
        want.discard("vakordll/VakorDLL.dll")
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "w.whl"), "wb") as f:
            f.write(data)
        with zipfile.ZipFile(os.path.join(tmp, "w.whl")) as w:
            names = set(w.namelist())
            if names != want:
                errors.append(f"{where}: files {sorted(names)}, expected {sorted(want)}")
                return errors
            wheel_fields = w.read(f"{info}/WHEEL").decode()
            metadata = w.read(f"{info}/METADATA").decode()
            record = w.read(f"{info}/RECORD").decode()
            contents = {n: w.read(n) for n in names}
            w.extractall(os.path.join(tmp, "site"))
        if f"Tag: py3-none-{tag}" not in wheel_fields.splitlines() or "Root-Is-Purelib: true" not in wheel_fields:
            errors.append(f"{where}: WHEEL says {wheel_fields!r}")
        for line in ("Name: vakordll", f"Version: {version}", "License: MIT", "License-File: LICENSE"):
            if line not in metadata.splitlines():
                errors.append(f"{where}: METADATA lacks '{line}'")
        if contents[f"{info}/LICENSE"] != open(os.path.join(source, "LICENSE"), "rb").read():
            errors.append(f"{where}: its LICENSE differs from LICENSE")
        if contents["vakordll/__init__.py"] != open(os.path.join(source, "packaging/python/vakordll.py"), "rb").read():
            errors.append(f"{where}: vakordll/__init__.py differs from packaging/python/vakordll.py")
        for line in record.splitlines():
            name, digest, size = line.rsplit(",", 2)
            if name == f"{info}/RECORD":
                continue
            body = contents.get(name, b"")
            want_digest = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(body).digest()).rstrip(b"=").decode()
            if digest != want_digest or size != str(len(body)):
                errors.append(f"{where}: RECORD does not match {name}")
        if zip_dll is None:
            return errors
        # The DLL: the zip's DLL of the architecture the tag names, byte for byte.
        dll = contents["vakordll/VakorDLL.dll"]
        machine = pe_tables(dll)[0]
        want_machine = {"win32": 0x14C, "win_amd64": 0x8664}[tag]
        print(f"{where}: VakorDLL.dll machine {machine:#x}, {len(dll)} bytes")
        if machine != want_machine:
            errors.append(f"{where}: VakorDLL.dll has machine {machine:#x}, the tag {tag} needs {want_machine:#x}")
        if dll != zip_dll:
            errors.append(f"{where}: VakorDLL.dll differs from the zip's DLL for {tag}")
        # The module, as installed from the wheel: without VAKOR_LIBRARY it loads the DLL beside
        # itself, with the calling convention of the tag's Python (__stdcall for a 32-bit one).
        loading = importlib.util.spec_from_file_location("vakordll_from_wheel",
                                                         os.path.join(tmp, "site", "vakordll", "__init__.py"))
        module = importlib.util.module_from_spec(loading)
        sys.modules[loading.name] = module  # its dataclasses look themselves up there
        try:
            loading.loader.exec_module(module)
        finally:
            del sys.modules[loading.name]
        package_dir = os.path.dirname(module.__file__)
        found = module._library_path({}, package_dir, "win32")
        if os.path.realpath(found) != os.path.realpath(os.path.join(package_dir, "VakorDLL.dll")):
            errors.append(f"{where}: the module looks for the library at {found}, not beside itself")
        loader = module._loader_name("win32", 4 if tag == "win32" else 8)
        if loader != ("WinDLL" if tag == "win32" else "CDLL"):
            errors.append(f"{where}: the module would load the DLL with {loader}")
    return errors


def check_link(zip_path, source, version, arch, caller):
    errors = []
    folder = ARCHES[arch][0]
    top = f"VakorDLL-{version}-windows"
    with tempfile.TemporaryDirectory() as tmp:
        with zipfile.ZipFile(zip_path) as z:
            z.extractall(tmp)
        tree = os.path.join(tmp, top, folder)
        functions, _ = parse_header(os.path.join(tree, "include", "VakorDLL.h"))
        exe = os.path.join(tmp, "caller.exe")
        msvc_exe = os.path.join(tmp, "msvc", "vakor_msvc_caller.exe")
        os.makedirs(os.path.dirname(msvc_exe))
        builds = [
            ("caller.exe (MinGW, libVakorDLL.dll.a)", exe,
             [f"{arch}-w64-mingw32-gcc", "-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
              "-I", os.path.join(tree, "include"), caller, "-L", os.path.join(tree, "lib"), "-lVakorDLL", "-o", exe]),
            ("vakor_msvc_caller.exe (clang for MSVC, lld-link, VakorDLL.lib)", msvc_exe,
             [os.path.join(source, "tests/windows/build-msvc-caller.sh"), "clang", "lld-link", "llvm-dlltool", arch,
              os.path.join(tree, "include"), os.path.join(tree, "lib"), msvc_exe, "-Werror"]),
        ]
        for what, program, cmd in builds:
            print(" ".join(cmd))
            result = subprocess.run(cmd, capture_output=True, text=True)
            if result.returncode != 0:
                errors.append(f"{arch}: {what} does not build against the package:\n{result.stdout}{result.stderr}")
                continue
            _, _, _, imports = pe_tables(open(program, "rb").read())
            got = sorted(imports.get("VakorDLL.dll", []))
            print(f"{arch}: {what} imports from VakorDLL.dll: {got}")
            if got != sorted(functions):
                errors.append(f"{arch}: {what} imports {got} from VakorDLL.dll, expected {sorted(functions)}")
    return errors


def check_python(dist, source, version):
    """The pure wheel and the sdist."""
    name = f"vakordll-{version}-py3-none-any.whl"
    path = os.path.join(dist, name)
    if not os.path.exists(path):
        return [f"{path} is missing"]
    errors = check_wheel(name, open(path, "rb").read(), "any", None, source, version)
    sdist = os.path.join(dist, f"vakordll-{version}.tar.gz")
    try:
        with tarfile.open(sdist) as t:
            names = set(t.getnames())
            top = f"vakordll-{version}"
            for wanted in ("LICENSE", "PKG-INFO", "README.md", "pyproject.toml", "vakordll/__init__.py",
                           "vakordll/py.typed"):
                if f"{top}/{wanted}" not in names:
                    errors.append(f"{os.path.basename(sdist)}: no {top}/{wanted}")
            if any(n.endswith(".dll") for n in names):
                errors.append(f"{os.path.basename(sdist)} holds a DLL")
            print(f"{os.path.basename(sdist)}: {len(names)} entries")
    except (OSError, tarfile.TarError) as e:
        errors.append(f"{sdist}: {e}")
    return errors


def main(argv):
    if len(argv) == 5 and argv[1] == "contents":
        errors = check_contents(argv[2], argv[3], argv[4])
    elif len(argv) == 5 and argv[1] == "python":
        errors = check_python(argv[2], argv[3], argv[4])
    elif len(argv) == 7 and argv[1] == "link" and argv[5] in ARCHES:
        errors = check_link(argv[2], argv[3], argv[4], argv[5], argv[6])
    else:
        print(__doc__)
        return 2
    if errors:
        print("\n".join("FAIL: " + e for e in errors))
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
