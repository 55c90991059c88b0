#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the manual pages: each renders with man --warnings without a warning, and each names
what it documents, so that a page falls behind neither the tools nor the header.

  check_man.py MAN_DIR HEADER VAKOR VAKOR_SIM

vakor(1) names every command and every option of `vakor --help` and of each command's
--help; vakor-sim(1) every option of `vakor-sim --help`; VakorDLL(3) every function and
constant of the header, the environment variables and the mapping files.
"""
import os
import re
import subprocess
import sys


def render(page):
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat")
    result = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page], capture_output=True, text=True,
                            env=env)
    return result.returncode, result.stdout, result.stderr


def words_of(text):
    # The rendered page with hyphenation at line ends undone and its lines joined; each
    # section heading (a line of capitals at the margin) as "== NAME ==".
    text = re.sub(r"^([A-Z][A-Z ]+)$", r"== \1 ==", text, flags=re.M)
    text = re.sub(r"[\u2010-](\n\s*)", "-", text)
    return re.sub(r"\s+", " ", text.replace("\u2010", "-").replace("\u2212", "-"))


def help_text(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True).stdout


def options_in(text):
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", text))


def main(argv):
    if len(argv) != 5:
        print(__doc__)
        return 2
    man_dir, header, vakor, sim = argv[1:]
    errors = []
    pages = {}
    for name in ("vakor.1", "vakor-sim.1", "VakorDLL.3"):
        code, out, err = render(os.path.join(man_dir, name))
        if code != 0 or err.strip():
            errors.append(f"{name}: man exited {code}, said: {err.strip()}")
        if len(out.splitlines()) < 40:
            errors.append(f"{name}: only {len(out.splitlines())} lines rendered")
        pages[name] = words_of(out)
        print(f"{name}: {len(out.splitlines())} lines, no warning" if not err.strip() else f"{name}: warnings")

    # vakor(1): the commands and options of the tool's own help texts.
    usage = help_text(vakor, "--help")
    commands = re.findall(r"^  ([a-z]+) ", usage.split("Commands:")[1].split("\n\n")[0], flags=re.M)
    if len(commands) < 8:
        errors.append(f"vakor --help: only the commands {commands}")
    wanted = options_in(usage)
    for command in commands:
        if not re.search(rf"\b{command}\b", pages["vakor.1"]):
            errors.append(f"vakor.1: no command {command}")
        if command != "help":
            wanted |= options_in(help_text(vakor, command, "--help"))
    for option in sorted(wanted - {"--help"}):
        if option not in pages["vakor.1"]:
            errors.append(f"vakor.1: no option {option}")
    statuses = set(re.findall(r"^  (\d+) ", usage.split("Exit status:")[1], flags=re.M)) | {"4"}
    exit_part = pages["vakor.1"].split("== EXIT STATUS ==")[1].split("==")[0]
    for status in sorted(statuses):
        if not re.search(rf"(^| ){status} ", exit_part):
            errors.append(f"vakor.1: no exit status {status}")

    # vakor-sim(1): the options of its help text.
    for option in sorted(options_in(help_text(sim, "--help"))):
        if option not in pages["vakor-sim.1"]:
            errors.append(f"vakor-sim.1: no option {option}")

    # VakorDLL(3): the header's functions and codes, the variables, the files in their order.
    text = open(header, encoding="utf-8").read()
    # The functions and every constant (codes, sizes, parity and stop-bits codes), not the
    # header's own macros.
    names = re.findall(r"VAKOR_CALL (Vakor_\w+)\(", text) + \
        [n for n in re.findall(r"#define (VAKOR_\w+)", text) if n not in ("VAKOR_API", "VAKOR_CALL")]
    if len(names) < 20:
        errors.append(f"the header gave only {names}")
    for name in names + ["VAKOR_COM_DIR", "VAKOR_PORTS", "VAKOR_TRACE"]:
        if name not in pages["VakorDLL.3"]:
            errors.append(f"VakorDLL.3: no {name}")
    for code in re.findall(r"#define VAKOR_E_\w+ \((-\d+)\)", text):
        if code not in pages["VakorDLL.3"]:
            errors.append(f"VakorDLL.3: no code {code}")
    files = pages["VakorDLL.3"].split("== FILES ==")[1].split("==")[0]
    order = [files.find(s) for s in ("VAKOR_PORTS names", "VakorDLL.ports", "/etc/vakordll/ports")]
    if -1 in order or order != sorted(order):
        errors.append(f"VakorDLL.3: FILES does not give the mapping's order (positions {order})")

    if errors:
        print("\n".join("FAIL: " + e for e in errors))
        return 1
    print("OK: the three pages")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
