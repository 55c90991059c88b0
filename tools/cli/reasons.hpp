// SPDX-License-Identifier: MIT
// The library's reason for a failure, as the tool reads it: from the library's call trace,
// the one thing the library writes out (its eight functions hand out no more than their
// results, and it has no other export). Before the first library call the tool points
// VAKOR_TRACE at a private file, removed at exit, when the user has not set it; a trace the
// user asked for to a file is read where it is; to stderr or the debugger, the reason is
// shown there and the tool has none.
#pragma once

#include <cstdint>
#include <string>

namespace vakor::cli {

// Once, before the first library call.
void start_reason_trace();

// The why="..." of this thread's last trace line when that line's result is `code`, its
// escapes undone; "" when there is none.
std::string last_reason(std::int32_t code);

// True when this thread's last trace line gave `code` as an error (by its name, or as a
// platform error), not as a count or a handle.
bool last_result_was_error(std::int32_t code);

// Empties the tool's own trace file (a long --repeat would fill it); its reader needs only
// the last lines.
void trim_reason_trace();

// The name="..." of this thread's last Vakor_OpenSerialPort line ("" when none).
std::string last_open_name();

}  // namespace vakor::cli
