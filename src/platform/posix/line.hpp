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
// without one, or one that refuses, is left as it is.
void request_low_latency(int fd);

}  // namespace vakor::posix
