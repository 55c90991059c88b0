// SPDX-License-Identifier: MIT
// When a reply read may end before its quiet gap, by the reply's own length field.
#include <gtest/gtest.h>

#include <vector>

#include "common/reply_length.hpp"

namespace {

// One reply as far as it has been read, and whether the read may stop there without waiting for
// the quiet gap.
struct EndCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool can_end;
};
// googletest prints the parameter of a failed case through this operator, so the case's name
// appears instead of a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const EndCase& c) {
    return os << c.name;
}

class ReplyReadEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ReplyReadEnd, EndsOnlyWhenNoByteToComeChangesTheVerdict) {
    const EndCase& c = GetParam();
    EXPECT_EQ(vakor::reply_read_can_end(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())),
              c.can_end);
}

// Builds a zero-filled reply whose bytes 1 and 2 carry the length, low byte first: 300 is given as
// 0x2C and 0x01. The count must be at least 1, since byte 0 is written unconditionally; shorter
// replies simply lack the length bytes.
std::vector<std::uint8_t> of_length(std::size_t count, std::uint8_t low, std::uint8_t high = 0) {
    std::vector<std::uint8_t> bytes(count, 0x00);
    bytes[0] = 0x01;
    if (count > 1) bytes[1] = low;
    if (count > 2) bytes[2] = high;
    return bytes;
}

// Below five bytes the answer is false whatever the length says; at five, a length outside 5 to
// 255 already gives true.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyReadEnd,
    ::testing::Values(
        EndCase{"nothing", {}, false}, EndCase{"four_of_five", of_length(4, 5), false},
        EndCase{"shortest_whole", of_length(5, 5), true}, EndCase{"seven_whole", of_length(7, 7), true},
        EndCase{"six_of_seven", of_length(6, 7), false},
        EndCase{"eight_of_seven", of_length(8, 7), false},  // left to the gap
        EndCase{"longest_whole", of_length(255, 255), true},
        EndCase{"254_of_255", of_length(254, 255), false}, EndCase{"length_4_at_5", of_length(5, 4), true},
        EndCase{"length_4_at_4", of_length(4, 4), false}, EndCase{"length_0", of_length(5, 0), true},
        EndCase{"length_300", of_length(5, 300 & 0xFF, 300 >> 8), true},
        EndCase{"length_256", of_length(5, 0x00, 0x01), true},
        EndCase{"length_negative", of_length(5, 0x07, 0x80), true},
        EndCase{"length_300_at_3", of_length(3, 300 & 0xFF, 300 >> 8), false}));

}  // namespace
