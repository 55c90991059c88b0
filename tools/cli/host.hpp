// SPDX-License-Identifier: MIT
// What the vakor tool needs of the system it runs on, apart from the library: a small seam
// with one implementation per system (host_posix.cpp, host_win32.cpp), so that the commands
// themselves are the same source everywhere.
#pragma once

#include <optional>
#include <string>

namespace vakor::cli::host {

// Whether stderr is a terminal (progress lines go there only then, unless asked for).
bool stderr_is_terminal();

// Calls `handler` (from a signal handler or a console control thread: it must only set a
// flag) on Ctrl-C and on a termination request.
void on_interrupt(void (*handler)());

void sleep_ms(unsigned milliseconds);

// After an open failed with VAKOR_E_PORT_UNAVAILABLE: what the system says about the name
// (the path looked for, whether it exists, whether this user may open it), on stderr.
void explain_unavailable(const std::string& name);

// Why VAKOR_TRACE=debug gives no trace on this system, or nothing where it does.
std::optional<std::string> debug_output_problem();

// Why the library's call trace cannot go to the file at `path` (it writes to a regular file
// only, opened for appending or created, and never follows a symbolic link or opens a
// device), or empty when it can. A file that this check creates is removed at once: the
// library creates it again at its first call.
std::string trace_file_problem(const std::string& path);

}  // namespace vakor::cli::host
