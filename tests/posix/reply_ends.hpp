// SPDX-License-Identifier: MIT
// How a pass-through ends by a mapping line's options (`reply=length`, `gap=MS`, none): the
// one table of replies the pty, network and line suites each play through their own port.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

#include "VakorDLL.h"
#include "sim/device.hpp"

namespace vakor::test {

// One reply to "0102" as the device sends it, and how the pass-through must end. The cases
// that must end before the gap run with a gap of 400 ms, so that "before the gap" is a bound
// no busy machine (or emulated one) reaches.
struct ReplyEndCase {
    const char* name;     // lower case words joined by '_'
    const char* options;  // after the mapping line's target; nullptr: the port unmapped
    std::vector<sim::Chunk> reply;
    std::int32_t result;
    bool early = false;      // ends well before the gap (the length field decided it)
    bool one_burst = false;  // needs the trailing bytes in the same read as the reply
};
inline std::ostream& operator<<(std::ostream& os, const ReplyEndCase& c) {
    return os << c.name;
}

// The reply to "0102": status 0, the data echoed.
inline const sim::Bytes& reply_to_0102() {
    static const sim::Bytes reply = {0x01, 0x09, 0x00, 0x10, 0x00, 0x01, 0x02, 0x1B, 0xE4};
    return reply;
}

// The cases of every mapped port.
inline std::vector<ReplyEndCase> reply_end_cases() {
    using sim::Bytes;
    using sim::Chunk;
    const Bytes& whole = reply_to_0102();
    auto part = [&whole](std::size_t from, std::size_t to) {
        return Bytes(whole.begin() + static_cast<long>(from), whole.begin() + static_cast<long>(to));
    };
    Bytes trailing = whole;
    trailing.insert(trailing.end(), {0x55, 0x55});
    const Bytes head = part(0, 3), tail = part(3, whole.size());
    // Two replies whose length field no reply can have.
    const Bytes length4 = {0x01, 0x04, 0x00, 0x10, 0x00, 0x16, 0xE9};
    const Bytes length300 = {0x01, 0x2C, 0x01, 0x10, 0x00, 0x16, 0xE9};
    return {
        {"whole", "reply=length gap=400", {Chunk{0, whole}}, VAKOR_OK, true},
        {"pauses_20_and_30_kept",
         "reply=length",
         {Chunk{0, head}, Chunk{20, part(3, 6)}, Chunk{30, part(6, 9)}},
         VAKOR_OK},
        {"cut_by_80", "reply=length", {Chunk{0, head}, Chunk{80, tail}}, VAKOR_E_REPLY_LENGTH},
        {"trailing_in_the_same_burst",
         "reply=length",
         {Chunk{0, trailing}},
         VAKOR_E_REPLY_LENGTH,
         false,
         true},
        {"trailing_after_10",
         "reply=length gap=400",
         {Chunk{0, whole}, Chunk{10, {0x55, 0x55}}},
         VAKOR_OK,
         true},
        {"length_field_4", "reply=length gap=400", {Chunk{0, length4}}, VAKOR_E_REPLY_LENGTH, true},
        {"length_field_300", "reply=length gap=400", {Chunk{0, length300}}, VAKOR_E_REPLY_LENGTH, true},
        {"gap_150_keeps_a_100_pause", "gap=150", {Chunk{0, head}, Chunk{100, tail}}, VAKOR_OK},
        {"gap_20_splits_at_30", "gap=20", {Chunk{0, head}, Chunk{30, tail}}, VAKOR_E_REPLY_LENGTH},
        {"no_options_keeps_30", "", {Chunk{0, head}, Chunk{30, tail}}, VAKOR_OK},
        {"no_options_cuts_at_80", "", {Chunk{0, head}, Chunk{80, tail}}, VAKOR_E_REPLY_LENGTH},
    };
}

// A pass-through's result, the reply it gave (empty unless it succeeded) and its time in
// ms, as the case says.
inline void expect_reply_end(const ReplyEndCase& c, std::int32_t result, const sim::Bytes& reply,
                             double took) {
    EXPECT_EQ(result, c.result) << "after " << took << " ms";
    if (c.result == VAKOR_OK) {
        EXPECT_EQ(reply, reply_to_0102());
    }
    if (c.early) {
        EXPECT_LT(took, 200.0) << "ended by the length field, not by the 400 ms gap";
    }
}

// What one play of a case gave: the result, the reply (empty unless it succeeded), the time.
struct ReplyEndOutcome {
    std::int32_t result;
    sim::Bytes reply;
    double took;
};

// Plays a case with `play` and judges what it gave. A row that a pause against the gap
// decides (every row the length field does not end early) is played a second time when its
// first result went the other way: the gap runs from when the library's thread reads a
// chunk, so a loaded machine that holds that thread back shortens a pause by as much, and
// one that holds the device's thread back lengthens it, against margins of 10 to 50 ms.
// A rule that is wrong gives the wrong result both times. `play` queues the reply and makes the
// pass-through; `settle` waits until the rest of a reply is out (the next transmit's purge drops
// it), before the second play.
template <typename Play, typename Settle>
void play_reply_end(const ReplyEndCase& c, Play&& play, Settle&& settle) {
    ReplyEndOutcome outcome = play();
    if (!c.early && outcome.result != c.result) {
        std::printf("# %s: %d after %.1f ms, not %d: played a second time\n", c.name, outcome.result,
                    outcome.took, c.result);
        settle();
        outcome = play();
    }
    expect_reply_end(c, outcome.result, outcome.reply, outcome.took);
}

}  // namespace vakor::test
