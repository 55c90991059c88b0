// SPDX-License-Identifier: MIT
// The call trace: one line per exported call, for the person looking at what went over the
// line. Switched on by the environment variable VAKOR_TRACE, read once, at the first exported
// call in the process: "stderr", "debug" (the debugger's output, on Windows), or a path
// (anything with a '/' or a '\'), appended to. Off, a call costs one relaxed atomic load.
//
// An entry point takes a Start before its work and hands its arguments and result to the
// matching after_* function when it is done, after its last platform operation, so that the
// line's one write never falls inside a transfer. The trace allocates nothing, leaves errno
// and the last error as the call left them, and never changes a call's result.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "protocol/pass_through.hpp"

namespace vakor::trace {

// The process's trace state in one value: not read yet, off, being opened by one thread, or
// the destination (the seam's value plus kFirstDestination). Constant-initialised: nothing
// runs at load.
inline constexpr std::intptr_t kNotRead = 0;
inline constexpr std::intptr_t kOff = 1;
inline constexpr std::intptr_t kOpening = 2;
inline constexpr std::intptr_t kFirstDestination = 3;
inline constinit std::atomic<std::intptr_t> g_state{kNotRead};

struct Start {
    std::intptr_t state;      // kOff, or a destination
    std::int64_t started_ns;  // the monotonic clock as the call began
    bool on() const { return state != kOff; }
};

// Reads the switch when nobody has yet, and the clock when the trace is on.
Start begin_slow(std::intptr_t state);

inline Start begin() {
    const std::intptr_t state = g_state.load(std::memory_order_relaxed);
    if (state == kOff) return Start{kOff, 0};
    return begin_slow(state);
}

// One line each, for a Start that is on.
void after_open(const Start& start, const char* name, std::uint32_t baud_rate, std::uint8_t parity,
                std::uint8_t stop_bits, std::uint8_t data_bits, std::int32_t result, bool failed);
void after_close(const Start& start, std::int32_t port, std::int32_t result);
void after_get(const Start& start, std::int32_t port, const char* name, const char* value,
               std::int32_t result);
void after_set(const Start& start, std::int32_t port, const char* name, const char* value,
               std::int32_t result);
void after_transmit(const Start& start, std::int32_t port, const std::uint8_t* data, std::uint32_t count,
                    std::int32_t result);
// failed: the result is an error (a positive one looks like a count otherwise).
void after_receive(const Start& start, std::int32_t port, const std::uint8_t* buffer, std::uint32_t capacity,
                   std::int32_t result, bool failed);
// length: the caller's pointer (read again for the reply's length); length_in: its value on entry.
void after_pass_through(const Start& start, std::int32_t port, const std::int32_t* length,
                        std::int32_t length_in, const char* command, const PassThroughRecord& record,
                        std::int32_t result);
void after_version(const Start& start, const char* buffer);

// Writes the time as "2026-12-25T01:02:03.456789Z" (27 characters, no NUL) and returns the
// count written; a year past 9999 takes more digits.
std::size_t format_utc(std::int64_t microseconds, char* out);

// How much of a caller's text or bytes a line shows.
inline constexpr std::size_t kShownChars = 64;
inline constexpr std::size_t kShownBytes = 64;

}  // namespace vakor::trace
