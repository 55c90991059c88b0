// SPDX-License-Identifier: MIT
// What the call trace needs from the system, apart from the serial operations: its switch in
// the environment, a destination to append lines to, the clocks, the ids, and the thread's
// error state. Implemented beside each platform layer (posix/trace_seam.cpp,
// win32/trace_seam.cpp) and by the unit tests' fake. None of it allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vakor::sys::trace_seam {

// A destination the trace appends to: a descriptor, a handle or a marker of the seam's own,
// never negative. kNoDestination: nothing could be opened.
using Destination = std::intptr_t;
inline constexpr Destination kNoDestination = -1;

// Copies the value of VAKOR_TRACE with its NUL into buffer and returns true; false when the
// variable is unset, empty, or longer than the buffer holds.
bool read_switch(char* buffer, std::size_t capacity);

// The process's standard error, as it is (never reopened, never closed).
Destination open_standard_error();
// The debugger's output (Windows: OutputDebugStringA); kNoDestination where there is none.
Destination open_debug_output();
// The file at path, opened for appending, created with mode 0600 if missing; a path that
// names anything but a regular file (a FIFO, a device, a symbolic link) gives kNoDestination.
Destination open_file(const char* path);

// Appends size bytes with one write (the text ends with a newline; for the debug output it
// is also NUL-terminated at text[size]). Failures are ignored.
void append(Destination destination, const char* text, std::size_t size);

// Microseconds since 1970-01-01 00:00:00 UTC, and a monotonic clock in nanoseconds.
std::int64_t utc_microseconds();
std::int64_t monotonic_nanoseconds();

std::uint32_t process_id();
std::uint32_t thread_id();

// Lets another thread run, while one thread opens the destination.
void yield_thread();

// What the port's last transmit purge did about a lost line of a mapped port (its
// reconnect), taken once: a second call gives nothing. failure: why a reconnect failed, in
// a few words that stay valid for the process's life.
struct Reconnect {
    bool reconnected = false;
    bool failed = false;
    const char* failure = nullptr;
};
Reconnect take_reconnect(std::int32_t port);

// The calling thread's error state that callers read after a call (errno; on Windows the
// last error), saved before the trace does anything and restored after it.
struct ErrorState {
    int error_number;
    std::uint32_t last_error;
};
ErrorState save_error_state();
void restore_error_state(const ErrorState& state);

}  // namespace vakor::sys::trace_seam
