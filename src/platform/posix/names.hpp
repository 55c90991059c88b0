// SPDX-License-Identifier: MIT
// Port names to device paths.
#pragma once

#include <cstddef>

namespace vakor::posix {

inline constexpr std::size_t kPathSize = 4096;  // PATH_MAX

// With VAKOR_COM_DIR set (read at each call), NAME resolves to $VAKOR_COM_DIR/NAME;
// without it, only the exact text COM<n> (digits only, no sign, no leading zero, n from 1
// to 256) resolves, to /dev/ttyS<n-1>. A name containing '/' never resolves (it would
// reach out of the directory), nor one whose path does not fit `size` bytes. Returns
// false when the name does not resolve.
bool resolve_port_name(const char* name, char* path, std::size_t size);

}  // namespace vakor::posix
