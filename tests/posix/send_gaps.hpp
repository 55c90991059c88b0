// SPDX-License-Identifier: MIT
// Pauses as a sender thread really made them. A test that proves "a pause of 25 ms stays
// inside the 50 ms interval" needs the pause to have been short: on a busy machine the
// sender can be late by more than the margin, and such a trial proves nothing either way.
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace vakor::test {

// A trial that split at a gap where 25 ms were asked, and whose sender may have left a
// wider gap than this, is inconclusive about a 50 ms interval.
inline constexpr double kLateGapMs = 40.0;
// How many trials a test runs at most; when the sender was late in all of them the machine
// was too busy to tell, and the test is skipped (reported as such), not passed.
inline constexpr int kLateTrials = 5;

// One write: when it began and when it ended.
using SendSpan = std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>;

// The widest the line can have been quiet between two consecutive writes (from the start
// of one to the end of the next), counting only writes that began before `until`; with an
// `until`, the time from the last of them to `until` counts too (the next write had not begun).
inline double widest_gap_ms(
    const std::vector<SendSpan>& sent,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    using Ms = std::chrono::duration<double, std::milli>;
    double widest = 0;
    std::size_t i = 1;
    for (; i < sent.size() && sent[i].first < until; ++i)
        widest = std::max(widest, Ms(sent[i].second - sent[i - 1].first).count());
    if (until != std::chrono::steady_clock::time_point::max() && !sent.empty() && sent[i - 1].first < until)
        widest = std::max(widest, Ms(until - sent[i - 1].first).count());
    return widest;
}

}  // namespace vakor::test
