// SPDX-License-Identifier: MIT
#include "interface/version.hpp"

#include <cstring>

namespace vakor {

void get_dll_version(char* buffer) {
    // The size includes the NUL.
    if (buffer != nullptr) std::memcpy(buffer, kVersionText, sizeof kVersionText);
}

}  // namespace vakor
