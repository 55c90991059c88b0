#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the Debian packages: their control fields and relations, their files, and the
unpacked binaries.

  check_deb.py DIR ROOT VERSION DEB_VERSION [ARCH]
  check_deb.py --faults DIR ROOT VERSION DEB_VERSION ARCH

DIR holds the four packages of scripts/package --deb, ROOT the directory they were all
unpacked into (dpkg -x), VERSION the project's version, DEB_VERSION the packages' version
(VERSION-REVISION). With ARCH (arm64 or armhf: scripts/package --deb-arch ARCH), the three
cross-built packages of that architecture (python3-vakordll, the same for every one, comes
from the host's build): their paths under the target's multiarch directory, binaries for the
target's machine and ABI, and dependencies on the target's own runtime packages. --faults
makes faulty copies of such a cross build's packages (dependencies named after the cross
toolchain packages, the library in the host's multiarch directory, no symbols file, a tool of
the build machine) and requires the check to reject each with the error that names the fault.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# What readelf -h says of the library and the tools of each architecture, the program
# interpreter the tools ask for (armhf's is the hard-float loader: a soft-float armel build
# would ask for ld-linux.so.3), and the runtime's sonames.
MACHINES = {
    "amd64": {"class": "ELF64", "machine": "Advanced Micro Devices X86-64", "flags": None,
              "interpreter": "/lib64/ld-linux-x86-64.so.2"},
    "arm64": {"class": "ELF64", "machine": "AArch64", "flags": None,
              "interpreter": "/lib/ld-linux-aarch64.so.1"},
    "armhf": {"class": "ELF32", "machine": "ARM", "flags": "Version5 EABI, hard-float ABI",
              "interpreter": "/lib/ld-linux-armhf.so.3"},
}


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def control_member(deb, name):
    return subprocess.run(f"dpkg-deb --ctrl-tarfile '{deb}' | tar -xO ./{name}", shell=True,
                          capture_output=True, text=True).stdout


def listing(deb):
    """path -> (kind, link target, mode) of every entry."""
    entries = {}
    for line in run("dpkg-deb", "-c", deb).splitlines():
        parts = line.split(None, 5)
        mode, path = parts[0], parts[5]
        target = None
        if " -> " in path:
            path, target = path.split(" -> ", 1)
        entries[path[1:].rstrip("/") or "/"] = (mode[0], target, mode)
    return entries


def elf_header(path):
    """Class, Machine and Flags of readelf -h."""
    fields = dict(re.findall(r"^\s*(Class|Machine|Flags):\s*(.*?)\s*$", run("readelf", "-h", path), flags=re.M))
    return fields


def check(directory, root, version, deb_version, arch):
    """The errors found in the packages of DIR unpacked in ROOT, and how many packages."""
    errors = []
    major = version.split(".")[0]
    cross = arch != host_architecture()
    multiarch = run("dpkg-architecture", "-a", arch, "-qDEB_HOST_MULTIARCH").strip()
    libdir = f"/usr/lib/{multiarch}"
    full = f"libVakorDLL.so.{version}"
    debs = {
        "libvakordll1": f"libvakordll1_{deb_version}_{arch}.deb",
        "libvakordll-dev": f"libvakordll-dev_{deb_version}_{arch}.deb",
        "vakor-tools": f"vakor-tools_{deb_version}_{arch}.deb",
        "python3-vakordll": f"python3-vakordll_{deb_version}_all.deb",
    }
    if cross:
        del debs["python3-vakordll"]
    # Each package's files (directories aside): kind and link target. The copyright and the
    # Debian changelog are in every package.
    expected = {
        "libvakordll1": {
            f"{libdir}/{full}": ("-", None),
            f"{libdir}/libVakorDLL.so.{major}": ("l", full),
            "/etc/vakordll/ports": ("-", None),
        },
        "libvakordll-dev": {
            "/usr/include/VakorDLL.h": ("-", None),
            f"{libdir}/libVakorDLL.so": ("l", f"libVakorDLL.so.{major}"),
            f"{libdir}/cmake/VakorDLL/VakorDLLConfig.cmake": ("-", None),
            f"{libdir}/cmake/VakorDLL/VakorDLLConfigVersion.cmake": ("-", None),
            f"{libdir}/cmake/VakorDLL/VakorDLLTargets.cmake": ("-", None),
            f"{libdir}/cmake/VakorDLL/VakorDLLTargets-none.cmake": ("-", None),
            f"{libdir}/pkgconfig/vakordll.pc": ("-", None),
            "/usr/share/man/man3/VakorDLL.3.gz": ("-", None),
            "/usr/share/vakordll/pascal/VakorDLL.pas": ("-", None),
        },
        "vakor-tools": {
            "/usr/bin/vakor": ("-", None),
            "/usr/bin/vakor-sim": ("-", None),
            "/usr/share/man/man1/vakor.1.gz": ("-", None),
            "/usr/share/man/man1/vakor-sim.1.gz": ("-", None),
        },
        "python3-vakordll": {
            "/usr/lib/python3/dist-packages/vakordll.py": ("-", None),
        },
    }
    copyright_text = None
    for package, name in debs.items():
        deb = os.path.join(directory, name)
        if not os.path.exists(deb):
            errors.append(f"{name} is missing")
            continue
        fields = {f: run("dpkg-deb", "-f", deb, f).strip()
                  for f in ("Package", "Version", "Architecture", "Maintainer", "Depends", "Description", "Section")}
        print(f"{package} {fields['Version']} {fields['Architecture']}: Depends: {fields['Depends']}")
        if fields["Package"] != package or fields["Version"] != deb_version:
            errors.append(f"{name}: Package {fields['Package']} Version {fields['Version']}")
        if fields["Architecture"] != ("all" if package == "python3-vakordll" else arch):
            errors.append(f"{name}: Architecture {fields['Architecture']}")
        if not re.search(r"<[^@>]+@[^>]+>", fields["Maintainer"]):
            errors.append(f"{name}: Maintainer has no address")
        if len(fields["Description"].splitlines()) < 3:
            errors.append(f"{name}: Description has no extended text")
        depends = [d.strip() for d in fields["Depends"].split(",")]
        # The relations between the packages: the library of this very build.
        wanted = {
            "libvakordll1": [],
            "libvakordll-dev": [f"libvakordll1 (= {deb_version})"],
            "vakor-tools": [f"libvakordll1 (= {deb_version})"],
            "python3-vakordll": [f"libvakordll1 (>= {deb_version})", f"libvakordll1 (<< {deb_version}.1~)"],
        }[package]
        for relation in wanted:
            if relation not in depends:
                errors.append(f"{name}: Depends lacks {relation}")
        if package in ("libvakordll1", "vakor-tools"):  # dpkg-shlibdeps ran
            for dep in ("libc6", "libstdc++6"):
                if not any(re.fullmatch(rf"{re.escape(dep)} \(>= [^)]+\)", d) for d in depends):
                    errors.append(f"{name}: Depends lacks {dep} (>= ...)")
            # The target's own packages: not the host's cross toolchain packages, not
            # arch-qualified names (what the cross packages' own shlibs say).
            for d in depends:
                if "-cross" in d or re.match(r"\S+:\S+", d):
                    errors.append(f"{name}: Depends on {d}, not a package of the target")
        if package == "python3-vakordll" and not any(d.startswith("python3") and "vakordll" not in d
                                                     for d in depends):
            errors.append(f"{name}: Depends lacks python3")

        entries = listing(deb)
        files = {p: e for p, e in entries.items() if e[0] != "d"}
        want = dict(expected[package])
        want[f"/usr/share/doc/{package}/copyright"] = ("-", None)
        want[f"/usr/share/doc/{package}/changelog.Debian.gz"] = ("-", None)
        want[f"/usr/share/lintian/overrides/{package}"] = ("-", None)
        for path, (kind, target) in sorted(want.items()):
            if path not in files:
                errors.append(f"{name}: {path} is missing")
            elif files[path][:2] != (kind, target):
                errors.append(f"{name}: {path}: {files[path][2]} -> {files[path][1]}, expected {kind} -> {target}")
        for path in sorted(set(files) - set(want)):
            errors.append(f"{name}: {path}: not expected in the package")
        for path, (kind, _, mode) in files.items():
            if path.startswith("/usr/bin/") and "x" not in mode:
                errors.append(f"{name}: {path} is not executable ({mode})")
            if path.startswith("/etc/") and mode != "-rw-r--r--":
                errors.append(f"{name}: {path} has mode {mode}")

        # The system's mapping file is a conffile; the library has a symbols file (and the
        # shlibs file dpkg-shlibdeps falls back to).
        conffiles = control_member(deb, "conffiles").split()
        if conffiles != (["/etc/vakordll/ports"] if package == "libvakordll1" else []):
            errors.append(f"{name}: conffiles {conffiles}")
        if package == "libvakordll1":
            symbols = control_member(deb, "symbols")
            exported = sorted(re.findall(r"^ (Vakor_\w+)@Base ", symbols, flags=re.M))
            if not symbols.startswith(f"libVakorDLL.so.{major} libvakordll1 ") or len(exported) != 8:
                errors.append(f"{name}: symbols file:\n{symbols}")
            lib = os.path.join(root, libdir.lstrip("/"), full)
            if os.path.exists(lib):
                dynamic = sorted(line.split()[-1] for line in run("nm", "-D", "--defined-only", lib).splitlines())
                if dynamic != exported:
                    errors.append(f"{name}: the library exports {dynamic}, the symbols file lists {exported}")
            shlibs = control_member(deb, "shlibs").strip()
            if shlibs != f"libVakorDLL {major} libvakordll1 (>= {version})":
                errors.append(f"{name}: shlibs is '{shlibs}'")

        path = os.path.join(root, f"usr/share/doc/{package}/copyright")
        if os.path.exists(path):
            text = open(path, encoding="utf-8").read()
            copyright_text = copyright_text or text
            if not text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/") or \
                    "License: Expat" not in text or "Permission is hereby granted, free of charge" not in text or \
                    "Copyright: 2026 The VakorDLL developers" not in text:
                errors.append(f"{name}: the copyright file is not the machine-readable MIT one")

    # The unpacked binaries: the SONAME, no search path into a build tree, the .pc paths.
    lib = os.path.join(root, libdir.lstrip("/"), full)
    if os.path.exists(lib):
        dynamic = run("readelf", "-d", lib)
        if f"Library soname: [libVakorDLL.so.{major}]" not in dynamic:
            errors.append(f"{full} has no SONAME libVakorDLL.so.{major}")
    machine = MACHINES[arch]
    for elf in [lib, os.path.join(root, "usr/bin/vakor"), os.path.join(root, "usr/bin/vakor-sim")]:
        if not os.path.exists(elf):
            continue
        if re.search(r"\((RPATH|RUNPATH)\)", run("readelf", "-d", elf)):
            errors.append(f"{elf} has an RPATH or RUNPATH")
        header = elf_header(elf)
        print(f"{os.path.basename(elf)}: {header.get('Class')} {header.get('Machine')}, flags {header.get('Flags')}")
        if header.get("Class") != machine["class"] or header.get("Machine") != machine["machine"] or \
                (machine["flags"] and machine["flags"] not in header.get("Flags", "")):
            errors.append(f"{elf}: {header}, expected {machine['class']} {machine['machine']} {machine['flags'] or ''}")
        if elf != lib:
            found = re.search(r"\[Requesting program interpreter: (\S+)\]", run("readelf", "-l", elf))
            if not found or found.group(1) != machine["interpreter"]:
                errors.append(f"{elf}: program interpreter {found and found.group(1)}, expected {machine['interpreter']}")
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

    return errors, len(debs)


def host_architecture():
    return run("dpkg", "--print-architecture").strip()


def repack(deb, edit):
    """Unpacks DEB, lets EDIT(tree) change it, and builds it again in its place."""
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        run("dpkg-deb", "-R", deb, tree)
        edit(tree)
        run("dpkg-deb", "--root-owner-group", "-b", tree, deb)


def faults(directory, root, version, deb_version, arch):
    """Faulty copies of a cross build's packages, each of which the check must reject with the
    error that names the fault; 0 when it does."""
    if arch == host_architecture():
        print("check_deb.py --faults: for a cross build's packages (ARCH other than the host's)")
        return 2
    multiarch = run("dpkg-architecture", "-a", arch, "-qDEB_HOST_MULTIARCH").strip()
    host_multiarch = run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").strip()
    library = f"libvakordll1_{deb_version}_{arch}.deb"

    def control(tree, change):
        path = os.path.join(tree, "DEBIAN", "control")
        text = open(path, encoding="utf-8").read()
        open(path, "w", encoding="utf-8").write(change(text))

    def cross_named(tree):
        # What dpkg-shlibdeps writes from the cross toolchain packages' own shlibs and symbols.
        control(tree, lambda text: re.sub(r"^Depends: .*$", f"Depends: libc6:{arch} (>= 2.36), "
                                          f"libgcc-s1-{arch}-cross (>= 3.0), libstdc++6:{arch}", text, flags=re.M))

    def host_directory(tree):
        # A build that put the library in the host's multiarch directory.
        os.rename(os.path.join(tree, "usr/lib", multiarch), os.path.join(tree, "usr/lib", host_multiarch))

    def no_symbols(tree):
        os.remove(os.path.join(tree, "DEBIAN", "symbols"))

    def host_tool(unpacked):
        # A tool of the build machine (the Python interpreter running this) in the target's package.
        shutil.copy(os.path.realpath(sys.executable), os.path.join(unpacked, "usr/bin/vakor"))

    cases = [
        ("Depends named after the cross toolchain packages", cross_named, None,
         ["Depends on libc6:", f"Depends on libgcc-s1-{arch}-cross", "Depends lacks libstdc++6"]),
        ("the library in the host's multiarch directory", host_directory, None,
         [f"/usr/lib/{multiarch}/libVakorDLL.so.{version} is missing", "not expected in the package"]),
        ("no symbols file", no_symbols, None, ["symbols file"]),
        ("a tool for the build machine", None, host_tool,
         [f"expected {MACHINES[arch]['class']} {MACHINES[arch]['machine']}",
          f"expected {MACHINES[arch]['interpreter']}"]),
    ]
    failures = 0
    errors, _ = check(directory, root, version, deb_version, arch)
    if errors:
        print("\n".join("FAIL: the packages as built: " + e for e in errors))
        return 1
    for name, edit_deb, edit_root, wanted in cases:
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, "debs")
            os.mkdir(copy)
            for deb in os.listdir(directory):
                if deb.endswith(".deb"):
                    shutil.copy(os.path.join(directory, deb), copy)
            if edit_deb:
                repack(os.path.join(copy, library), edit_deb)
            unpacked = os.path.join(tmp, "root")
            shutil.copytree(root, unpacked, symlinks=True)
            if edit_root:
                edit_root(unpacked)
            errors, _ = check(copy, unpacked, version, deb_version, arch)
        missed = [w for w in wanted if not any(w in e for e in errors)]
        if missed:
            failures += 1
            print(f"FAIL: {name}: no error with {missed}; the check said {errors}")
        else:
            print(f"rejected: {name}: {'; '.join(errors)}")
    if failures:
        return 1
    print(f"OK: the check rejects all {len(cases)} faulty copies")
    return 0


def main(argv):
    args = argv[1:]
    if args[:1] == ["--faults"]:
        if len(args) != 6:
            print(__doc__)
            return 2
        return faults(*args[1:])
    if len(args) not in (4, 5):
        print(__doc__)
        return 2
    directory, root, version, deb_version = args[:4]
    arch = args[4] if len(args) == 5 else host_architecture()
    if arch not in MACHINES:
        print(f"check_deb.py: no ELF description of {arch}")
        return 2
    errors, count = check(directory, root, version, deb_version, arch)
    if errors:
        print("\n".join("FAIL: " + e for e in errors))
        return 1
    print(f"OK: the {count} packages of {deb_version} for {arch}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
