// SPDX-License-Identifier: MIT
// Input the library takes as something else than what was typed, said at once: a Set value
// that the library reads differently, and a VAKOR_TRACE that gives no trace.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vakor::cli {

// How the library reads the value text of Vakor_SetSerialPortPara(NAME, text), when that
// differs from what was typed: "as 9600 (it stops at 'x')". Nothing when it reads the text
// as typed, or when the name or the text is one the library refuses (it says so itself).
std::optional<std::string> value_misreading(std::string_view name, const std::string& text);

// Why the library's call trace is off although VAKOR_TRACE is set (the library's rule: stderr,
// debug on Windows, or a path with a '/' or '\' naming a regular file it can open for
// appending or create), or nothing when it traces, or when the variable is unset or empty.
std::optional<std::string> trace_switch_problem(const char* value);

}  // namespace vakor::cli
