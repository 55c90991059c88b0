// SPDX-License-Identifier: MIT
// The port mapping file, read at each open: the file named by VAKOR_PORTS when it is set
// and not empty, else VakorDLL.ports in the directory of the library itself: the module that
// holds the address `module` (nullptr: the module that holds this code; the vakor tool, which
// carries its own copy of the reader, names a function of the library it loads) when that
// file exists, else (POSIX only) /etc/vakordll/ports when that exists.
// Implemented per platform (mapping_file_posix.cpp, mapping_file_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vakor::mapped {

enum class MappingFile : std::uint8_t {
    Absent,      // no VAKOR_PORTS and none of the files exists: no port is mapped
    Open,        // *handle can be read
    Unreadable,  // VAKOR_PORTS names a file that is missing or unreadable, or the first file
                 // that exists cannot be read: every open fails, nothing falls back
};
// path (capacity bytes, when given): the file's path as the platform names it, cut to fit,
// for the reason of a failed open.
MappingFile open_mapping_file(const void* module, std::intptr_t* handle, char* path = nullptr,
                              std::size_t capacity = 0);
// Reads up to count bytes; returns how many (0 at the end), or -1 when reading fails.
std::ptrdiff_t read_mapping_file(std::intptr_t handle, char* buffer, std::size_t count);
void close_mapping_file(std::intptr_t handle);

}  // namespace vakor::mapped
