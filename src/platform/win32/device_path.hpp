// SPDX-License-Identifier: MIT
// The device path a port name opens on Windows: "\\.\" and the name, so that COM10..COM256
// open like COM1..COM9 (Windows opens only COM1..COM9 by their plain names).
#pragma once

#include <cstddef>

namespace vakor::sys {

inline constexpr char kDevicePrefix[] = "\\\\.\\";
inline constexpr std::size_t kDevicePrefixLength = sizeof kDevicePrefix - 1;
// The whole device path, prefix and NUL included.
inline constexpr std::size_t kDevicePathCapacity = 260;

// Writes "\\.\" and the name (a single trailing ':' dropped, as "COM1:" names COM1) into
// path. False for a name that holds a path separator, which could reach another part
// of the namespace or the file system, and for a name too long for the buffer.
inline bool make_device_path(const char* name, char (&path)[kDevicePathCapacity]) {
    std::size_t length = 0;
    while (name[length] != '\0') {
        if (name[length] == '\\' || name[length] == '/') return false;
        if (++length >= kDevicePathCapacity) return false;
    }
    if (length > 0 && name[length - 1] == ':') --length;
    if (length == 0 || kDevicePrefixLength + length >= kDevicePathCapacity) return false;

    std::size_t at = 0;
    for (std::size_t i = 0; i < kDevicePrefixLength; ++i) path[at++] = kDevicePrefix[i];
    for (std::size_t i = 0; i < length; ++i) path[at++] = name[i];
    path[at] = '\0';
    return true;
}

}  // namespace vakor::sys
