// SPDX-License-Identifier: MIT
// Translation of the calling thread's last platform error into a result code.
#pragma once

#include <cstdint>

namespace vakor {

// ERROR_FILE_NOT_FOUND and ERROR_ACCESS_DENIED give -1033, ERROR_INVALID_HANDLE -1020,
// ERROR_INVALID_PARAMETER -1036; any other error comes back as its own positive number.
// Call it straight after the failing platform operation.
std::int32_t MapSystemError();

}  // namespace vakor
