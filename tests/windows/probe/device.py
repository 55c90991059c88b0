#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The device read_timeouts.exe talks to: a raw pseudo-terminal (no XON/XOFF) whose slave
LINK points at, answering each byte it reads ('A', 'B', 'C'; anything else: nothing) until
killed. It keeps the slave open itself, so that its reads never see the port closed."""
import os
import pty
import select
import sys
import termios
import time
import tty

ANSWERS = {
    ord("A"): (b"\x01\x02\x03", 0.03, b"\x04\x05\x06"),
    ord("C"): (b"\x01\x02\x03", 0.08, b"\x04\x05\x06"),
    ord("B"): (b"12345678", 0.0, b""),
}


def main() -> None:
    link = sys.argv[1]
    master, slave = pty.openpty()
    tty.setraw(slave)
    attributes = termios.tcgetattr(slave)
    attributes[0] &= ~(termios.IXON | termios.IXOFF)
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.ttyname(slave), link)
    print("ready", flush=True)
    while True:
        select.select([master], [], [])
        for byte in os.read(master, 100):
            if byte in ANSWERS:
                first, pause, rest = ANSWERS[byte]
                os.write(master, first)
                if rest:
                    time.sleep(pause)
                    os.write(master, rest)


if __name__ == "__main__":
    main()
