// SPDX-License-Identifier: MIT
// The POSIX layer's reasons for a failure (platform/reason.hpp): what the system said, in
// words, and for a port in use who holds it, where this process can see it.
#pragma once

#include <sys/types.h>

namespace vakor::posix {

// A short text for errno ("no such file or directory", "locked by another open"); never null.
const char* errno_text(int error_number);

// "PATH: TEXT" as the reason.
void give_reason(const char* path, const char* text);
// "PATH: " and errno's text, and what more the path shows: a link in VAKOR_COM_DIR that
// leads nowhere names its target; a port in use names the process that locked it.
void give_open_reason(const char* path, int error_number);

}  // namespace vakor::posix
