// SPDX-License-Identifier: MIT
// The layer's error numbers: the per-thread last error, and errno turned into Win32 errors.
#pragma once

#include "platform/platform.hpp"

namespace vakor::posix {

// Win32 error numbers the layer reports that the core does not name.
inline constexpr sys::DWORD kErrorTooManyOpenFiles = 4;  // ERROR_TOO_MANY_OPEN_FILES

// errno after a failed open(), flock() or terminal check, as CreateFileA reports it.
sys::DWORD open_error(int error_number);
// errno after a failed operation on an open port (read, write, ioctl, ppoll).
sys::DWORD io_error(int error_number);

// Sets the calling thread's last error and returns the failure value given, so that a
// failing path reads `return fail(ERROR_INVALID_HANDLE);`.
inline sys::BOOL fail(sys::DWORD error) {
    sys::SetLastError(error);
    return 0;
}

}  // namespace vakor::posix
