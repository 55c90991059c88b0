// SPDX-License-Identifier: MIT
// Sending and receiving raw bytes on an open port, with the process-wide receive timeout.
#pragma once

#include <cstdint>

namespace vakor {

// The receive timeout in milliseconds: one value for every port and thread, 2500 at load.
std::uint16_t receive_timeout();
void set_receive_timeout(std::uint16_t milliseconds);

// Purges the line's output, then its input, then writes count bytes and waits until they
// are out. Returns the count written or a negative result code.
std::int32_t transmit(std::int32_t port, const std::uint8_t* data, std::uint32_t count);

// How a receive may end before the port's quiet gap: Gap, never (Vakor_Receive); Reply, also
// as soon as it holds a whole reply by its own length field, on a port that reads replies so
// (a mapped port with reply=length; every other port reads as with Gap, step for step).
enum class ReadEnd : std::uint8_t { Gap, Reply };

// Reads up to capacity bytes, waiting at most the receive timeout. Returns the count read,
// a negative result code, or a positive platform error number; with `failed`, whether the
// result is a failure (a positive one can be either a count or an error number).
std::int32_t receive(std::int32_t port, std::uint8_t* buffer, std::uint32_t capacity, bool* failed = nullptr,
                     ReadEnd end = ReadEnd::Gap);

// The longest a pending write of count bytes may take before it is given up: twice its
// wire time at the given line settings, plus a second. A baud rate of 0 counts as 110.
std::uint32_t write_bound_ms(std::uint32_t baud_rate, std::uint8_t byte_size, std::uint8_t parity,
                             std::uint8_t stop_bits, std::uint32_t count);

}  // namespace vakor
