// SPDX-License-Identifier: MIT
// The Telnet side of network ports on byte sequences: what a server's bytes give as data,
// replies and answers, fed whole, one byte at a time and split at every position.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/telnet.hpp"

namespace {

using vakor::net::ComPortSettings;
using vakor::net::Telnet;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(const std::string& text) {
    Bytes bytes;
    std::istringstream in(text);
    for (std::string item; in >> item;)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(item, nullptr, 16)));
    return bytes;
}

std::string text_of(const Bytes& bytes) {
    std::ostringstream out;
    for (std::uint8_t b : bytes) out << std::hex << std::uppercase << (b < 16 ? "0" : "") << int{b} << ' ';
    return out.str();
}

// ser2net's offers on connect (notes/network.md).
const char* const kOffers = "FF FB 03 FF FD 03 FF FB 01 FF FE 01 FF FD 00 FF FB 00 FF FD 2C";
// The replies a started client owes them: DO SGA, WILL SGA, DONT ECHO; nothing to DONT
// ECHO, nor to the offers of what it asked for itself.
const char* const kOfferReplies = "FF FD 03 FF FB 03 FF FE 01";

struct Outcome {
    Bytes data;
    Bytes replies;
    bool negotiated = false;
    bool refused = false;
    vakor::net::ComPortAnswers answers{};
};

// Feeds the pieces in order through buffers of the given size, taking what is left of
// a piece again when a buffer filled, as the port does.
Outcome run(const std::vector<Bytes>& pieces, bool started, bool dropping, std::size_t data_room) {
    Telnet telnet;
    Outcome outcome;
    if (started) {
        std::uint8_t requests[9];
        EXPECT_EQ(telnet.start(requests), 9u);
    }
    if (dropping) telnet.drop_data_until_purged();
    for (const Bytes& piece : pieces) {
        std::size_t at = 0;
        int guard = 0;
        while (at < piece.size()) {
            std::uint8_t data[300];
            std::uint8_t reply[300];
            Telnet::Output out{data, data_room, 0, reply, sizeof reply, 0};
            at += telnet.feed(piece.data() + at, piece.size() - at, out);
            outcome.data.insert(outcome.data.end(), data, data + out.data_length);
            outcome.replies.insert(outcome.replies.end(), reply, reply + out.reply_length);
            if (++guard > 10000) {
                ADD_FAILURE() << "no progress";
                break;
            }
        }
    }
    outcome.negotiated = telnet.negotiated();
    outcome.refused = telnet.refused();
    outcome.answers = telnet.answers();
    return outcome;
}

struct TelnetCase {
    const char* name;
    std::string input;  // hex
    std::string data;
    std::string replies;
    bool negotiated = false;
    bool refused = false;
    bool dropping = false;  // fed while a purge's answer is awaited
};
std::ostream& operator<<(std::ostream& os, const TelnetCase& c) {
    return os << c.name;
}

class TelnetSequences : public ::testing::TestWithParam<TelnetCase> {};

TEST_P(TelnetSequences, GiveTheSameDataAndRepliesHoweverTheyAreSplit) {
    const TelnetCase& c = GetParam();
    const Bytes input = hex(c.input);
    const Outcome whole = run({input}, true, c.dropping, 300);
    EXPECT_EQ(text_of(whole.data), text_of(hex(c.data)));
    EXPECT_EQ(text_of(whole.replies), text_of(hex(c.replies)));
    EXPECT_EQ(whole.negotiated, c.negotiated);
    EXPECT_EQ(whole.refused, c.refused);

    std::vector<Bytes> bytes;
    for (std::uint8_t b : input) bytes.push_back({b});
    const Outcome single = run(bytes, true, c.dropping, 300);
    EXPECT_EQ(text_of(single.data), text_of(whole.data)) << "one byte at a time";
    EXPECT_EQ(text_of(single.replies), text_of(whole.replies)) << "one byte at a time";
    const Outcome narrow = run({input}, true, c.dropping, 1);  // the data buffer fills at every byte
    EXPECT_EQ(text_of(narrow.data), text_of(whole.data)) << "a data buffer of one byte";
    EXPECT_EQ(text_of(narrow.replies), text_of(whole.replies)) << "a data buffer of one byte";
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        const Outcome split = run({Bytes(input.begin(), input.begin() + static_cast<long>(cut)),
                                   Bytes(input.begin() + static_cast<long>(cut), input.end())},
                                  true, c.dropping, 300);
        EXPECT_EQ(text_of(split.data), text_of(whole.data)) << "split at " << cut;
        EXPECT_EQ(text_of(split.replies), text_of(whole.replies)) << "split at " << cut;
        EXPECT_EQ(split.negotiated, whole.negotiated) << "split at " << cut;
    }
}

std::string sub_of(std::size_t length) {  // IAC SB, `length` bytes of COM-PORT-OPTION 107, IAC SE
    std::string text = "FF FA 2C 6B";
    for (std::size_t i = 2; i < length; ++i) text += " 00";
    return text + " FF F0";
}

INSTANTIATE_TEST_SUITE_P(
    Table, TelnetSequences,
    ::testing::Values(
        TelnetCase{"Ser2netOffers", kOffers, "", kOfferReplies, true},
        TelnetCase{"DataWithDoubledFF", std::string(kOffers) + " 09 FF FF 08 FF FF FF FF", "09 FF 08 FF FF",
                   kOfferReplies, true},
        TelnetCase{"NotificationInsideAReply", "01 02 FF FA 2C 6B 00 FF F0 03 FF FA 2C 6A 10 FF F0 04",
                   "01 02 03 04", ""},
        TelnetCase{"CommandsAreNotData", "01 FF F1 02 FF F9 03 FF F0 04 FF FE 05 06", "01 02 03 04 06", ""},
        TelnetCase{"SubnegotiationOf64BytesIsRead", sub_of(64) + " 07", "07", ""},
        TelnetCase{"SubnegotiationOver64BytesIsSkipped", sub_of(65) + " 07 " + sub_of(300) + " 08", "07 08",
                   ""},
        TelnetCase{"DoubledFFInsideASubnegotiation", "FF FA 2C 6B FF FF FF F0 09", "09", ""},
        TelnetCase{"OtherOptionsAreRefusedOncePerRequest",
                   "FF FB 05 FF FD 05 FF FB 05 FF FC 05 FF FE 05 FF FB 18", "",
                   "FF FE 05 FF FC 05 FF FE 05 FF FE 18", false},
        TelnetCase{"EchoIsRefusedBothWays", "FF FB 01 FF FD 01 FF FC 01 FF FE 01", "", "FF FE 01 FF FC 01",
                   false},
        // The offers again: what is agreed gets no reply; ECHO, refused, is refused again (a
        // refusal answers each request once, RFC 1143's rule for an option that stays off).
        TelnetCase{"AgreedStatesAreNotRestated", std::string(kOffers) + " " + kOffers, "",
                   std::string(kOfferReplies) + " FF FE 01", true},
        TelnetCase{"SgaWithdrawnAndOfferedAgain", std::string(kOffers) + " FF FC 03 FF FB 03 FF FC 03", "",
                   std::string(kOfferReplies) + " FF FE 03 FF FD 03 FF FE 03", true},
        TelnetCase{"BinaryRefusedByTheServer", "FF FC 00 FF FD 00 FF FD 2C", "", "", false, true},
        TelnetCase{"ComPortRefusedByTheServer", "FF FB 00 FF FD 00 FF FE 2C", "", "", false, true},
        TelnetCase{"BinaryWithdrawnLater", std::string(kOffers) + " FF FE 00", "",
                   std::string(kOfferReplies) + " FF FC 00", false, true},
        TelnetCase{"CommandInsideASubnegotiationEndsIt", "FF FA 2C 65 00 FF FB 05 07", "07", "FF FE 05"},
        TelnetCase{"DataBeforeThePurgeAnswerIsDropped", "11 22 FF FF FF FA 2C 70 01 FF F0 33 FF FF", "33 FF",
                   "", false, false, true},
        TelnetCase{"AnotherPurgeAnswerDoesNotEndTheDrop",
                   "11 FF FA 2C 70 02 FF F0 22 FF FA 2C 70 01 FF F0 33", "33", "", false, false, true}));

TEST(TelnetAnswers, TheFourSettingsAndThePurgeAsTheServerAnswered) {
    const Outcome outcome =
        run({hex("FF FA 2C 65 00 00 00 FF FF FF F0 FF FA 2C 66 07 FF F0 01 FF FA 2C 67 03 FF F0 "
                 "FF FA 2C 68 03 FF F0 FF FA 2C 70 01 FF F0")},
            true, false, 300);
    EXPECT_EQ(text_of(outcome.data), "01 ");
    EXPECT_TRUE(outcome.answers.all_settings());
    EXPECT_EQ(outcome.answers.settings, (ComPortSettings{255, 7, 3, 3}));
    EXPECT_TRUE(outcome.answers.purge);
    // Answers of the wrong length are not answers.
    const Outcome wrong = run({hex("FF FA 2C 65 00 4B 00 FF F0 FF FA 2C 66 07 08 FF F0")}, true, false, 300);
    EXPECT_FALSE(wrong.answers.baud);
    EXPECT_FALSE(wrong.answers.size);
}

TEST(TelnetEncoding, DataDoublesFFAndNeverSplitsAPair) {
    const Bytes in = hex("01 FF 02 FF FF");
    std::uint8_t out[16];
    std::size_t consumed = 0;
    EXPECT_EQ(vakor::net::encode_data(in.data(), in.size(), out, sizeof out, &consumed), 8u);
    EXPECT_EQ(consumed, 5u);
    EXPECT_EQ(text_of(Bytes(out, out + 8)), "01 FF FF 02 FF FF FF FF ");
    // A room of 2 takes 01 and stops before FF, whose pair would not fit.
    EXPECT_EQ(vakor::net::encode_data(in.data(), in.size(), out, 2, &consumed), 1u);
    EXPECT_EQ(consumed, 1u);
}

TEST(TelnetEncoding, TheFourSetsAndThePurge) {
    std::uint8_t out[vakor::net::kSetsCapacity];
    const std::size_t length = vakor::net::encode_settings(ComPortSettings{19200, 7, 3, 1}, out);
    EXPECT_EQ(
        text_of(Bytes(out, out + length)),
        "FF FA 2C 01 00 00 4B 00 FF F0 FF FA 2C 02 07 FF F0 FF FA 2C 03 03 FF F0 FF FA 2C 04 01 FF F0 ");
    // Every value byte 0xFF, the longest the four can be.
    const std::size_t longest = vakor::net::encode_settings(ComPortSettings{0xFFFFFFFFu, 255, 255, 255}, out);
    EXPECT_EQ(longest, vakor::net::kSetsCapacity);
    EXPECT_EQ(text_of(Bytes(out, out + 14)), "FF FA 2C 01 FF FF FF FF FF FF FF FF FF F0 ");
    std::uint8_t purge[7];
    EXPECT_EQ(text_of(Bytes(purge, purge + vakor::net::encode_purge(1, purge))), "FF FA 2C 0C 01 FF F0 ");
}

TEST(TelnetStart, AsksForBinaryBothWaysAndTheComPortOption) {
    Telnet telnet;
    std::uint8_t requests[9];
    EXPECT_EQ(text_of(Bytes(requests, requests + telnet.start(requests))), "FF FB 00 FF FD 00 FF FB 2C ");
    EXPECT_FALSE(telnet.negotiated());
    EXPECT_FALSE(telnet.refused());
}

}  // namespace
