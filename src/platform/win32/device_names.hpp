// SPDX-License-Identifier: MIT
// Paths that name a device rather than a file on Windows, told from the text alone: the device
// namespaces ("\\.\", "\\?\") and the reserved names (CON, PRN, AUX, NUL, COM1..COM9,
// LPT1..LPT9, CONIN$, CONOUT$), which name the device in every folder and with any extension
// ("C:\Temp\COM1.log" is the port COM1). Opening a device can have effects of its own (a serial
// port's DTR line rises), so such a path is refused before anything opens it.
#pragma once

#include <cstddef>

namespace vakor::sys {

constexpr char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool is_device_path(const char* path) {
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (separator(path[0]) && separator(path[1]) && (path[2] == '.' || path[2] == '?') &&
        separator(path[3])) {
        return true;
    }
    // The last component, up to its first '.' or ':', trailing spaces dropped.
    std::size_t start = 0, end = 0;
    for (std::size_t i = 0; path[i] != '\0'; ++i) {
        if (separator(path[i])) start = i + 1;
    }
    end = start;
    while (path[end] != '\0' && path[end] != '.' && path[end] != ':') ++end;
    while (end > start && path[end - 1] == ' ') --end;

    constexpr const char* kReserved[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char* name : kReserved) {
        std::size_t i = 0;
        while (start + i < end && name[i] != '\0' && lower_ascii(path[start + i]) == name[i]) ++i;
        if (start + i == end && name[i] == '\0') return true;
    }
    // COM1..COM9 and LPT1..LPT9.
    if (end - start == 4 && path[start + 3] >= '1' && path[start + 3] <= '9') {
        const char a = lower_ascii(path[start]), b = lower_ascii(path[start + 1]),
                   c = lower_ascii(path[start + 2]);
        return (a == 'c' && b == 'o' && c == 'm') || (a == 'l' && b == 'p' && c == 't');
    }
    return false;
}

}  // namespace vakor::sys
