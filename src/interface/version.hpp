// SPDX-License-Identifier: MIT
#pragma once

namespace vakor {

// The library's version text, 14 characters and a NUL.
inline constexpr char kVersionText[] = "VakorDll 1.0.0";
static_assert(sizeof kVersionText == 15);

void get_dll_version(char* buffer);

}  // namespace vakor
