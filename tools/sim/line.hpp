// SPDX-License-Identifier: MIT
// Line settings of the device's pseudo-terminal, read and set through the termios2
// ioctls, which take any baud rate and do not compare what the driver kept (a pty forces
// 8 data bits without parity, and glibc's tcsetattr reports that as a failure).
#pragma once

#include <cstdint>

namespace vakor::sim {

struct LineRate {
    std::uint32_t baud = 0;  // 0: unknown or hung up
    bool two_stop_bits = false;
};

// Puts the terminal on fd into raw mode: no echo, no line editing, no CR/LF translation,
// no XON/XOFF, no signals, 8 bits, receiver on, modem lines ignored, VMIN 1 and VTIME 0.
// Returns false (errno set) when the settings cannot be read or written.
bool make_raw(int fd);

// Sets the rate (any, through BOTHER) and the frame of the terminal on fd, keeping raw
// mode; parity one of N O E M S. Returns false (errno set) when the driver refuses.
bool set_line(int fd, std::uint32_t baud, int data_bits, char parity, bool two_stop_bits);

// The baud rate and stop bits of the terminal on fd (on a pty master: those of its slave).
LineRate read_line_rate(int fd);

// Nanoseconds one character takes on the wire: start bit, data bits, parity bit, stop bits
// (one and a half with 5 data bits and two stop bits set, as a UART does). 0 when the baud
// rate is unknown.
std::uint64_t char_time_ns(const LineRate& rate, int data_bits, bool parity);

}  // namespace vakor::sim
