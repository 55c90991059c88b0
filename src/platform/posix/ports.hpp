// SPDX-License-Identifier: MIT
// Opening a device by its path, as CreateFileA does once it has resolved the name (and as a
// mapped serial port opens its target, mapped_serial.cpp).
#pragma once

#include "platform/platform.hpp"

namespace vakor::posix {

// Opens the terminal at path: exclusive (flock and TIOCEXCL), raw, the driver's low-latency
// mode asked for; a handle of this layer's table, or INVALID_HANDLE_VALUE with the last error.
sys::HANDLE open_device_path(const char* path);

}  // namespace vakor::posix
