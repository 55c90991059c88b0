// SPDX-License-Identifier: MIT
// The layer's one clock: CLOCK_MONOTONIC in nanoseconds (a vDSO call, no system call).
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>

namespace vakor::posix {

using Nanos = std::int64_t;
inline constexpr Nanos kNever = INT64_MAX;  // a deadline that does not come
inline constexpr Nanos kNanosPerMs = 1'000'000;

inline Nanos now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A wait of `duration` for ppoll. Where time_t is 32 bits (armhf, i386 with glibc's
// default) a wait beyond about 68 years is cut to the longest time_t holds, rather than
// wrapping to a negative time that ppoll refuses (EINVAL).
constexpr timespec to_timespec(Nanos duration) {
    if (duration < 0) duration = 0;
    timespec ts{};
    const Nanos seconds = duration / 1'000'000'000;
    if constexpr (sizeof(time_t) < sizeof(Nanos)) {
        if (seconds > std::numeric_limits<time_t>::max()) {
            ts.tv_sec = std::numeric_limits<time_t>::max();
            return ts;
        }
    }
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(duration % 1'000'000'000);
    return ts;
}
// The longest finite wait the layer sleeps (kNever is no timeout at all, never converted)
// is a positive time on every time_t; the longest a DWORD of milliseconds asks for
// (49.7 days) is kept exactly.
static_assert(to_timespec(kNever - 1).tv_sec > 0);
static_assert(to_timespec((Nanos{1} << 31) * 1'000'000'000).tv_sec > 0);  // 2^31 s: past a 32-bit time_t
static_assert(to_timespec(Nanos{0xFFFFFFFF} * kNanosPerMs).tv_sec == 4'294'967);
static_assert(to_timespec(Nanos{0xFFFFFFFF} * kNanosPerMs).tv_nsec == 295'000'000);

// now + ms, for a wait of `ms` milliseconds (INFINITE: never).
inline Nanos deadline_after_ms(Nanos now, std::uint32_t ms, bool infinite) {
    return infinite ? kNever : now + static_cast<Nanos>(ms) * kNanosPerMs;
}

}  // namespace vakor::posix
