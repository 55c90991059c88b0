// SPDX-License-Identifier: MIT
// The test tools' Telnet decoder: what it finds in a stream, fed whole and cut at every byte.
#include <gtest/gtest.h>

#include "nettest/telnet.hpp"

namespace vakor::nettest::test {
namespace {

using namespace telnet;
using K = Event::Kind;

// The events are those of the wire fed in one piece, with neighbouring data bytes in a single
// event.
struct DecodeCase {
    const char* name;
    Bytes wire;
    std::vector<Event> events;
};

// An event lists its kind, command, option and bytes; plain data leaves the middle two at 0. A
// subnegotiation's bytes start after the option and have doubled 0xFF undone, so 101 0 0 0 FF FF
// ends as 101, 0, 0, 0, 0xFF.
const DecodeCase decode_cases[] = {
    {"plain_data", {1, 2, 3}, {{K::Data, 0, 0, {1, 2, 3}}}},
    {"doubled_ff_is_one_data_byte", {9, IAC, IAC, 8}, {{K::Data, 0, 0, {9, 0xFF, 8}}}},
    {"negotiations_between_data",
     {1, IAC, WILL, BINARY, 2, IAC, DONT, ECHO_OPTION},
     {{K::Data, 0, 0, {1}},
      {K::Negotiation, WILL, BINARY, {}},
      {K::Data, 0, 0, {2}},
      {K::Negotiation, DONT, ECHO_OPTION, {}}}},
    {"two_byte_command", {IAC, 241, 7}, {{K::Command, 241, 0, {}}, {K::Data, 0, 0, {7}}}},
    {"sub_with_doubled_ff_value",
     {IAC, SB, COM_PORT, 101, 0, 0, 0, IAC, IAC, IAC, SE},
     {{K::Sub, SB, COM_PORT, {101, 0, 0, 0, 0xFF}}}},
    {"empty_sub", {IAC, SB, COM_PORT, IAC, SE}, {{K::Sub, SB, COM_PORT, {}}}},
    {"data_after_sub",
     {IAC, SB, COM_PORT, 107, 0, IAC, SE, 0x55},
     {{K::Sub, SB, COM_PORT, {107, 0}}, {K::Data, 0, 0, {0x55}}}},
};

class TelnetDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(TelnetDecode, WholeAndCutAtEveryByteGiveTheSameEvents) {
    const auto& c = GetParam();
    EXPECT_EQ(Decoder().feed(c.wire), c.events);
    // Byte by byte: data events come one byte at a time, so compare with consecutive data
    // events joined.
    Decoder d;
    // One decoder takes all the single-byte feeds, so it has to remember a half-read sequence from
    // one call to the next.
    std::vector<Event> one_by_one;
    for (const std::uint8_t b : c.wire) {
        for (auto& e : d.feed(Bytes{b})) {
            // Joins only with a data event directly before it; a negotiation in between keeps two
            // runs of data apart, as in the expected list.
            if (e.kind == K::Data && !one_by_one.empty() && one_by_one.back().kind == K::Data)
                one_by_one.back().bytes.insert(one_by_one.back().bytes.end(), e.bytes.begin(), e.bytes.end());
            else
                one_by_one.push_back(e);
        }
    }
    EXPECT_EQ(one_by_one, c.events);
    // Every case ends on a complete sequence, so nothing may be left half read.
    EXPECT_FALSE(d.in_sequence());
}

INSTANTIATE_TEST_SUITE_P(Cases, TelnetDecode, testing::ValuesIn(decode_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TelnetDecoder, ALongSubIsReportedOnceAndSkippedToItsEnd) {
    // With a limit of 8, the first 8 of the 100 payload bytes are kept and the other 92 dropped.
    // None of the values 0 to 99 is 0xFF, so the first IAC after them is the real end, and 0x42
    // must come out as data.
    Decoder d(true, 8);
    Bytes wire{IAC, SB, COM_PORT};
    for (int i = 0; i < 100; ++i) wire.push_back(static_cast<std::uint8_t>(i));
    wire.insert(wire.end(), {IAC, SE, 0x42});
    const auto events = d.feed(wire);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, K::SubOverflow);
    EXPECT_EQ(events[0].bytes.size(), 8u);
    EXPECT_EQ(events[1], (Event{K::Data, 0, 0, {0x42}}));
}

TEST(TelnetDecoder, WithTelnetOffEveryByteIsData) {
    Decoder d(false);
    const Bytes wire{IAC, WILL, BINARY, IAC, IAC};
    // Even the doubled 0xFF stays two bytes here.
    EXPECT_EQ(d.feed(wire), (std::vector<Event>{{K::Data, 0, 0, wire}}));
}

TEST(TelnetEncode, EncodedSequencesDecodeBackAndDescribeThemselves) {
    // 255 ends in an FF byte, which is doubled inside the subnegotiation. Three FF then stand in a
    // row, and the decoder must pair the first two and read the third with SE as the end.
    const Bytes baud = com_port(SET_BAUDRATE, be32(255));
    EXPECT_EQ(baud, (Bytes{IAC, SB, COM_PORT, 1, 0, 0, 0, IAC, IAC, IAC, SE}));
    const auto events = Decoder().feed(baud);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(describe(events[0]), "SB COM-PORT-OPTION SET-BAUDRATE 255");
    EXPECT_EQ(describe(Decoder().feed(com_port(PURGE_DATA + SERVER_OFFSET, {1}))[0]),
              "SB COM-PORT-OPTION SERVER PURGE-DATA 1");
    // An option without a name is shown by its number.
    EXPECT_EQ(describe(Decoder().feed(negotiation(WONT, 200))[0]), "IAC WONT OPTION-200");
    EXPECT_EQ(escape({1, 0xFF, 0xFF}), (Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace vakor::nettest::test
