// SPDX-License-Identifier: MIT
// Line settings: termios2 on the descriptor, DCB on the interface.
#pragma once

#include "platform/posix/handles.hpp"
#include "platform/posix/termios2.hpp"

namespace vakor::posix {

// Makes the line binary-transparent, as every port is from its open on: raw input and
// output, no echo, no CR/LF translation, no XON/XOFF, receiver on, modem lines ignored,
// no hang-up on close, and VMIN 1 / VTIME 0 (on the non-blocking descriptor: no data
// gives EAGAIN, and a read of 0 means the line is gone). Rate and frame stay.
void make_raw(Termios2& termios);

// The four line settings that a termios describes.
LineSettings line_from_termios(const Termios2& termios);

// Asks a driver that has a low-latency mode (USB serial adapters) for it; a driver
// without one, or one that refuses, is left as it is. True when it turned the mode on.
bool request_low_latency(int fd);

// What the close does to a real line before its descriptor goes, so that the close never
// waits on the line: turns off a low-latency mode the open turned on, discards output
// still queued, and hangs the line up when the driver keeps some queued all the same (a
// USB adapter's transfers in flight), since the kernel's close would wait for it up to
// the port's closing_wait. The hang-up needs CAP_SYS_ADMIN; without it the kernel waits.
void let_go_of_line(const Port& port);

}  // namespace vakor::posix
