// SPDX-License-Identifier: MIT
// Opening and closing a port.
#pragma once

#include <cstdint>

#include "common/port_name.hpp"
#include "platform/platform.hpp"

namespace vakor {

// Sets the read timing every port gets: ReadIntervalTimeout 50 ms, the other four 0.
// Returns 0, or -1033 when the platform refuses it.
std::int32_t ApplyDefaultTimeouts(sys::HANDLE port);

// Returns a port handle, a negative result code or a positive platform error number; with
// `failed`, whether it is a failure.
std::int32_t open_serial_port(const char* name, std::uint32_t baud_rate, std::uint8_t parity,
                              std::uint8_t stop_bits, std::uint8_t data_bits, bool* failed = nullptr);
std::int32_t close_serial_port(std::int32_t port);

}  // namespace vakor
