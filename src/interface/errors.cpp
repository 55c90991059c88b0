// SPDX-License-Identifier: MIT
#include "interface/errors.hpp"

#include "VakorDLL.h"
#include "platform/platform.hpp"

namespace vakor {

using namespace sys;

std::int32_t MapSystemError() {
    // Read before anything else, since another platform call could replace the thread's last
    // error.
    const sys::DWORD error = sys::GetLastError();
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_ACCESS_DENIED:
            return VAKOR_E_PORT_UNAVAILABLE;
        case ERROR_INVALID_HANDLE:
            return VAKOR_E_INVALID_HANDLE;
        case ERROR_INVALID_PARAMETER:
            return VAKOR_E_INVALID_PARAMETER;
        default:
            // An error of 0 comes back as 0, the same as VAKOR_OK, so the caller must already know
            // that its operation failed.
            return static_cast<std::int32_t>(error);
    }
}

}  // namespace vakor
