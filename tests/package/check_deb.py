#!/usr/bin/env python3
"""Checks the Debian package: its control fields, its files, and the unpacked binaries.

  check_deb.py DEB ROOT VERSION TOOL...

DEB is the package, ROOT the directory it was unpacked into (dpkg -x), VERSION the project's
version, TOOL... the programs it must hold in /usr/bin (vakor, vakor-sim).
"""
import os
import re
import subprocess
import sys


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def main(argv):
    if len(argv) < 4:
        print(__doc__)
        return 2
    deb, root, version, tools = argv[1], argv[2], argv[3], argv[4:]
    errors = []
    major = version.split(".")[0]

    # Control fields.
    fields = {}
    for name in ("Package", "Version", "Architecture", "Maintainer", "Depends", "Description", "Section"):
        fields[name] = run("dpkg-deb", "-f", deb, name).strip()
    print("\n".join(f"{k}: {v.splitlines()[0] if v else ''}" for k, v in fields.items()))
    if fields["Package"] != "libvakordll":
        errors.append(f"Package is '{fields['Package']}'")
    if fields["Version"] != version:
        errors.append(f"Version is '{fields['Version']}', the project's is {version}")
    if fields["Architecture"] != run("dpkg", "--print-architecture").strip():
        errors.append(f"Architecture is '{fields['Architecture']}'")
    if not re.search(r"<[^@>]+@[^>]+>", fields["Maintainer"]):
        errors.append("Maintainer has no address")
    # dpkg-shlibdeps ran: the C library and the C++ runtime the binaries need, with versions.
    for dep in ("libc6", "libstdc++6"):
        if not re.search(rf"(^|, ){re.escape(dep)} \(>= [^)]+\)", fields["Depends"]):
            errors.append(f"Depends '{fields['Depends']}' lacks {dep} (>= ...)")
    if len(fields["Description"].splitlines()) < 2:
        errors.append("Description has no extended text")

    # The shlibs file, for packages built against this one.
    shlibs = subprocess.run(f"dpkg-deb --ctrl-tarfile '{deb}' | tar -xO ./shlibs", shell=True,
                            capture_output=True, text=True).stdout.strip()
    if shlibs != f"libVakorDLL {major} libvakordll (>= {version})":
        errors.append(f"shlibs is '{shlibs}'")

    # Files: exactly these (and their directories), under /usr.
    entries = {}
    for line in run("dpkg-deb", "-c", deb).splitlines():
        parts = line.split(None, 5)
        mode, path = parts[0], parts[5]
        target = None
        if " -> " in path:
            path, target = path.split(" -> ", 1)
        entries[path.lstrip(".")] = (mode[0], target, mode)
    libs = [p for p in entries if p.endswith("/libVakorDLL.so.1")]
    if len(libs) != 1:
        errors.append(f"libVakorDLL.so.1 found {len(libs)} times")
        libdir = "/usr/lib"
    else:
        libdir = os.path.dirname(libs[0])
    if libdir not in ("/usr/lib", "/usr/lib/" + run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").strip()):
        errors.append(f"the library is in {libdir}")
    full = f"libVakorDLL.so.{version}"
    expected = {
        "/usr/include/VakorDLL.h": ("-", None),
        f"{libdir}/{full}": ("-", None),
        f"{libdir}/libVakorDLL.so.{major}": ("l", full),
        f"{libdir}/libVakorDLL.so": ("l", f"libVakorDLL.so.{major}"),
        f"{libdir}/cmake/VakorDLL/VakorDLLConfig.cmake": ("-", None),
        f"{libdir}/cmake/VakorDLL/VakorDLLConfigVersion.cmake": ("-", None),
        f"{libdir}/cmake/VakorDLL/VakorDLLTargets.cmake": ("-", None),
        f"{libdir}/pkgconfig/vakordll.pc": ("-", None),
        "/usr/share/vakordll/pascal/VakorDLL.pas": ("-", None),
    }
    for tool in tools:
        expected[f"/usr/bin/{tool}"] = ("-", None)
    for path, (kind, target) in sorted(expected.items()):
        if path not in entries:
            errors.append(f"{path} is missing")
        elif entries[path][:2] != (kind, target):
            errors.append(f"{path}: {entries[path][2]} -> {entries[path][1]}, expected {kind} -> {target}")
    for path, (kind, _, mode) in sorted(entries.items()):
        if kind == "d" or path in expected:
            continue
        if re.fullmatch(re.escape(libdir) + r"/cmake/VakorDLL/VakorDLLTargets-\w+\.cmake", path):
            continue  # the per-configuration part of the exported targets
        errors.append(f"{path}: not expected in the package")
    for tool in tools:
        mode = entries.get(f"/usr/bin/{tool}", (None, None, "?"))[2]
        if "x" not in mode:
            errors.append(f"/usr/bin/{tool} is not executable ({mode})")
    if not all(p == "/" or p.startswith("/usr/") for p in entries):
        errors.append("files outside /usr")

    # The unpacked binaries: the SONAME, no search path into a build tree, the .pc paths.
    lib = os.path.join(root, libdir.lstrip("/"), full)
    if os.path.exists(lib):
        dynamic = run("readelf", "-d", lib)
        if f"Library soname: [libVakorDLL.so.{major}]" not in dynamic:
            errors.append(f"{full} has no SONAME libVakorDLL.so.{major}")
    for elf in [lib] + [os.path.join(root, "usr/bin", t) for t in tools]:
        if os.path.exists(elf) and re.search(r"\((RPATH|RUNPATH)\)", run("readelf", "-d", elf)):
            errors.append(f"{elf} has an RPATH or RUNPATH")
    pc = os.path.join(root, libdir.lstrip("/"), "pkgconfig/vakordll.pc")
    if os.path.exists(pc):
        text = open(pc, encoding="utf-8").read()
        values = dict(re.findall(r"^(\w+)=(.*)$", text, flags=re.M))
        resolved = {k: re.sub(r"\$\{(\w+)\}", lambda m: values.get(m.group(1), "?"), v) for k, v in values.items()}
        resolved = {k: re.sub(r"\$\{(\w+)\}", lambda m: resolved.get(m.group(1), "?"), v) for k, v in resolved.items()}
        if resolved.get("prefix") != "/usr" or resolved.get("libdir") != libdir or \
                resolved.get("includedir") != "/usr/include":
            errors.append(f"vakordll.pc: prefix {resolved.get('prefix')}, libdir {resolved.get('libdir')}, "
                          f"includedir {resolved.get('includedir')}")
        if not re.search(rf"^Version: {re.escape(version)}$", text, flags=re.M):
            errors.append("vakordll.pc: wrong Version")
    header = os.path.join(root, "usr/include/VakorDLL.h")
    if os.path.exists(header) and "Vakor_PassThroughCmd" not in open(header, encoding="utf-8").read():
        errors.append("the packaged header lacks Vakor_PassThroughCmd")

    if errors:
        print("\n".join("FAIL: " + e for e in errors))
        return 1
    print(f"OK: {deb}: {len([e for e in entries.values() if e[0] != 'd'])} files, libdir {libdir}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
