// SPDX-License-Identifier: MIT
// The reason for the last failure a platform layer reported to the calling thread: a short
// text for the person reading the call trace ("/dev/ttyS4: no such file", "127.0.0.1:7000:
// connection refused"). The layers write it where they report a failure; the trace reads it
// for a failed call's line and clears it when a traced call begins, so that a line never
// shows a reason left over from an earlier call.
//
// Fixed storage per thread, cut at kCapacity: no heap allocation, no lock that can block,
// and never a change to a result, errno or the last error. On Linux the text is a
// thread_local of the initial-exec model (served from the static TLS block that glibc
// keeps, also for a library that is dlopen'ed: no allocation at a thread's first use); on
// Windows a small table keyed by the thread's id (reason.cpp says why and how).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vakor::sys::reason {

inline constexpr std::size_t kCapacity = 200;  // the text with its NUL

void clear();
// Replaces the reason with text.
void set(const char* text);
// Adds to the end of the reason.
void append(const char* text);
void append(const char* text, std::size_t size);
void append_number(std::int64_t value);
// The calling thread's reason: "" when there is none. Valid until the thread's next change.
// Copies it into out (capacity bytes with its NUL); returns its size.
std::size_t get(char* out, std::size_t capacity);

}  // namespace vakor::sys::reason
