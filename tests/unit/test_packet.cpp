// SPDX-License-Identifier: MIT
// The packet format as pure functions: check bytes, reply verification, hex digits, requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/packet.hpp"
#include "request_cases.hpp"

namespace vakor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds into a buffer painted with 0xEE and cuts it to the size build_request returns, so a wrong
// size shows as a missing tail or as extra 0xEE bytes in the comparison.
Bytes request_for(const std::string& text, std::int32_t length) {
    Bytes out(kPacketBufferSize, 0xEE);
    out.resize(build_request(text.data(), length, out.data()));
    return out;
}

using test::RequestCase;

class RequestBuilding : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestBuilding, GivesTheExactPacket) {
    EXPECT_EQ(request_for(GetParam().text, GetParam().length), GetParam().request);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestBuilding, ::testing::ValuesIn(test::request_cases()));

TEST(RequestBuilding, LongestTextFillsA255BytePacketAndReadsNoFurther) {
    // 498 characters in a buffer of exactly that size: a read past it would show under ASan.
    std::vector<char> text(498);
    // Character i is the hex digit i % 16, so the pairs run 01, 23, 45 and so on, repeating after
    // 8 data bytes. Characters 496 and 497 are again "01".
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = "0123456789ABCDEF"[i % 16];
    Bytes out(kPacketBufferSize, 0xEE);
    // 498 characters give 249 data bytes; with 4 bytes in front and 2 check bytes that makes 255,
    // the largest size the low length byte can hold.
    ASSERT_EQ(build_request(text.data(), 498, out.data()), 255u);
    EXPECT_EQ(out[1], 255);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[4], 0x01);
    EXPECT_EQ(out[252], 0x01);  // data byte 248, from characters 496 and 497
    EXPECT_EQ(out[255], 0xEE) << "the byte after the packet is untouched";
    // The check covers the 253 bytes before the check pair itself.
    const CheckBytes check = ComputePacketChecksum(out.data(), 253);
    EXPECT_EQ(out[253], check.a);
    EXPECT_EQ(out[254], check.b);
}

// An invalid character gives 0, the same as '0', so callers cannot tell the two apart; lower-case
// 'a' counts as 0 too. The loop also covers bytes above 127, which are negative where char is
// signed.
TEST(HexDigits, OnlyDigitsAndUpperCaseLettersCount) {
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        int expected = 0;
        if (c >= '0' && c <= '9') expected = c - '0';
        if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
        EXPECT_EQ(HexDigitValue(ch), expected) << "byte " << c;
    }
}

TEST(Checksum, ComplementPairOverExactlyTheCountGiven) {
    const Bytes bytes{0x01, 0x07, 0x00, 0x10, 0x00, 0xAA};
    // The first byte is the exclusive or of the input: 01 ^ 07 ^ 00 ^ 10 ^ 00 = 16. The second is
    // its complement, E9. With no input this gives 00 and FF.
    const CheckBytes check = ComputePacketChecksum(bytes.data(), 5);  // 0xAA is not counted
    EXPECT_EQ(check.a, 0x16);
    EXPECT_EQ(check.b, 0xE9);
    const CheckBytes none = ComputePacketChecksum(bytes.data(), 0);
    EXPECT_EQ(none.a, 0x00);
    EXPECT_EQ(none.b, 0xFF);
}

struct ReplyCase {
    const char* name;
    Bytes reply;
    bool valid;
};
std::ostream& operator<<(std::ostream& os, const ReplyCase& c) {
    return os << c.name;
}

class ReplyVerification : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyVerification, TestsStartByteThenComplementThenChecksum) {
    EXPECT_EQ(VerifyReplyPacket(GetParam().reply.data(), GetParam().reply.size()), GetParam().valid);
}

// The bad rows break one rule at a time where they can. The start byte 02 comes with matching
// checks (15, EA), and 17, E8 are complements of each other but not the sum of the packet. A wrong
// length byte or a non-zero status still verifies, since callers judge those themselves.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyVerification,
    ::testing::Values(
        ReplyCase{"good", {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9}, true},
        ReplyCase{"status_is_not_its_business", {0x01, 0x07, 0x00, 0x10, 0x05, 0x13, 0xEC}, true},
        ReplyCase{"length_is_not_its_business", {0x01, 0x08, 0x00, 0x10, 0x00, 0x19, 0xE6}, true},
        ReplyCase{"start_byte_02_with_right_checks", {0x02, 0x07, 0x00, 0x10, 0x00, 0x15, 0xEA}, false},
        ReplyCase{"last_two_not_complements", {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE8}, false},
        ReplyCase{"complements_but_wrong_sum", {0x01, 0x07, 0x00, 0x10, 0x00, 0x17, 0xE8}, false},
        ReplyCase{"five_bytes", {0x01, 0x05, 0x00, 0x04, 0xFB}, true},
        ReplyCase{"six_bytes", {0x01, 0x06, 0x00, 0x07, 0x00, 0xFF}, true},
        ReplyCase{"three_bytes", {0x01, 0x03, 0x00}, false}));

TEST(ReplyVerification, AnySingleByteChangeBeforeTheCheckBytesIsCaught) {
    const Bytes good{0x01, 0x0A, 0x00, 0x10, 0x00, 0x11, 0x22, 0x33, 0x1B, 0xE4};
    ASSERT_TRUE(VerifyReplyPacket(good.data(), good.size()));
    // Stops before the two check bytes. Flipping bits in one byte flips the same bits in the
    // exclusive or, so a single change cannot cancel itself out.
    for (std::size_t i = 0; i + 2 < good.size(); ++i) {
        for (int flip : {0x01, 0x80, 0xFF}) {
            Bytes bad = good;
            bad[i] = static_cast<std::uint8_t>(bad[i] ^ flip);
            EXPECT_FALSE(VerifyReplyPacket(bad.data(), bad.size())) << "byte " << i << " ^ " << flip;
        }
    }
}

}  // namespace
}  // namespace vakor
