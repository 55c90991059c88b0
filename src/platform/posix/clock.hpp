// The layer's one clock: CLOCK_MONOTONIC in nanoseconds (a vDSO call, no system call).
#pragma once

#include <cstdint>
#include <ctime>

namespace vakor::posix {

using Nanos = std::int64_t;
inline constexpr Nanos kNever = INT64_MAX;  // a deadline that does not come
inline constexpr Nanos kNanosPerMs = 1'000'000;

inline Nanos now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline timespec to_timespec(Nanos duration) {
    if (duration < 0) duration = 0;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(duration / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(duration % 1'000'000'000);
    return ts;
}

// now + ms, for a wait of `ms` milliseconds (INFINITE: never).
inline Nanos deadline_after_ms(Nanos now, std::uint32_t ms, bool infinite) {
    return infinite ? kNever : now + static_cast<Nanos>(ms) * kNanosPerMs;
}

}  // namespace vakor::posix
