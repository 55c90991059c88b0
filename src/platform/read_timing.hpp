// SPDX-License-Identifier: MIT
// The Win32 read and write timing of COMMTIMEOUTS, in nanoseconds on a monotonic clock:
// one set of rules for every platform layer that runs transfers itself.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/platform.hpp"

namespace vakor::sys {

inline constexpr std::int64_t kNoDeadline = INT64_MAX;
inline constexpr std::int64_t kNanosPerMilli = 1'000'000;

// The total timeout of a transfer of count bytes: multiplier * count + constant ms from
// now, or never when both are 0.
constexpr std::int64_t total_deadline(std::int64_t now, DWORD multiplier, DWORD constant, DWORD count) {
    if (multiplier == 0 && constant == 0) return kNoDeadline;
    const std::uint64_t ms = std::uint64_t{multiplier} * count + constant;  // < 2^64
    return now + static_cast<std::int64_t>(ms) * kNanosPerMilli;
}

// How a read of count bytes started at `now` ends, by its COMMTIMEOUTS.
struct ReadTiming {
    std::int64_t interval = 0;  // after a byte, once one has come; 0: none
    std::int64_t total_deadline = kNoDeadline;
    bool at_once = false;     // return at once with what is there
    bool first_byte = false;  // return as soon as a byte is there, or at the total
};

// MAXDWORD with both totals 0: return at once with what is there. MAXDWORD with a
// multiplier of MAXDWORD and a constant: return as soon as a byte is there, or at the
// constant. Otherwise an interval (0: none) after each byte once one has come.
constexpr ReadTiming read_timing(const COMMTIMEOUTS& timeouts, std::int64_t now, DWORD count) {
    const DWORD interval = timeouts.ReadIntervalTimeout;
    const DWORD multiplier = timeouts.ReadTotalTimeoutMultiplier;
    const DWORD constant = timeouts.ReadTotalTimeoutConstant;
    ReadTiming timing;
    timing.at_once = interval == MAXDWORD && multiplier == 0 && constant == 0;
    timing.first_byte = interval == MAXDWORD && multiplier == MAXDWORD && constant != 0;
    if (timing.first_byte) {
        timing.interval = 1;  // a nanosecond after a byte: at the next pass
        timing.total_deadline = now + static_cast<std::int64_t>(constant) * kNanosPerMilli;
    } else {
        timing.interval = interval == MAXDWORD ? 0 : static_cast<std::int64_t>(interval) * kNanosPerMilli;
        timing.total_deadline = total_deadline(now, multiplier, constant, count);
    }
    return timing;
}

// When a read ends by its timing: the interval after the last byte (once one has come),
// or the total.
constexpr std::int64_t read_deadline(std::int64_t interval, std::int64_t total, DWORD done,
                                     std::int64_t last_byte) {
    if (interval > 0 && done > 0) return std::min(total, last_byte + interval);
    return total;
}

}  // namespace vakor::sys
