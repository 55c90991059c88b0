// SPDX-License-Identifier: MIT
// Names, meanings and advice for the library's result codes, as the tool prints them; the
// texts themselves are the library's table (src/interface/result_codes.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "interface/result_codes.hpp"

namespace vakor::cli {

using vakor::Operation;

struct CodeInfo {
    std::string_view name;     // VAKOR_E_..., or empty for a code the library does not define
    std::string_view meaning;  // what happened
    std::string_view advice;   // what to do about it
};

// The description of a negative result code, or of a positive platform error number.
CodeInfo describe(std::int32_t code, Operation operation);

// One line for stderr: "VAKOR_E_NO_REPLY (-1032): no reply was received".
std::string code_line(std::int32_t code, Operation operation);

}  // namespace vakor::cli
