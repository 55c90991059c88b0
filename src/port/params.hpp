// SPDX-License-Identifier: MIT
// Reading and changing a port's settings by name: "Baud", "Frame" and "Timeout".
#pragma once

#include <cstdint>

namespace vakor {

// Writes the value as text (at most 12 bytes with the NUL) and returns 0, or a result code
// with the buffer untouched.
std::int32_t get_port_parameter(std::int32_t port, const char* name, char* value);

// Returns 0, or a result code with the port's settings and the receive timeout unchanged.
std::int32_t set_port_parameter(std::int32_t port, const char* name, const char* value);

}  // namespace vakor
