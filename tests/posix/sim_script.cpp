// SPDX-License-Identifier: MIT
// vakor-sim's script lines, the replies they build, and how requests are read.
#include <gtest/gtest.h>

#include <sstream>

#include "sim/replies.hpp"
#include "sim/script.hpp"

namespace vakor::sim {
namespace {

using Match = ScriptLine::Match;
using Kind = ReplySpec::Kind;

// Checks script and packet handling in the test's own process, stage by stage: a line of text
// becomes a ScriptLine, a script picks the line for a request's data, a ReplySpec and a Request
// become timed chunks, and raw bytes become a Request. Tables of cases drive the parameterised
// tests. The expected ReplySpec of a line case comes from with() or from packet_reply(), the
// default one, which echoes the request's data with status 0. The BuildReply tests get their
// Request from parse_request, so a fault in reading packets shows there too.
ReplySpec packet_reply() {
    return {};
}

struct LineCase {
    const char* text;
    Match match;
    // Empty for both * and -, which match tells apart: Any takes every request, while Exact with
    // no bytes takes a request without data.
    Bytes data;
    ReplySpec reply;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.text;
}

// Starts from a default ReplySpec and lets f change it, so a row names just the fields that differ
// while the comparison still covers the others.
ReplySpec with(std::function<void(ReplySpec&)> f) {
    ReplySpec r;
    f(r);
    return r;
}

class ScriptLineParse : public testing::TestWithParam<LineCase> {};

TEST_P(ScriptLineParse, GivesTheMatchAndTheReply) {
    const LineCase& c = GetParam();
    const auto line = parse_script_line(c.text, 7);
    ASSERT_TRUE(line.has_value());
    // The number is handed in by the caller and has to come back unchanged.
    EXPECT_EQ(line->line_no, 7);
    EXPECT_EQ(line->match, c.match);
    EXPECT_EQ(line->data, c.data);
    // Compares the whole spec, so a word that also changes some other field fails; describe makes
    // both sides readable.
    EXPECT_EQ(line->reply, c.reply) << describe(line->reply) << " vs " << describe(c.reply);
}

// The match is hex in either case, and a * at its end makes it a prefix. Blanks and tabs separate
// the words, and # starts a comment even after an action. long without a number means 300.
INSTANTIATE_TEST_SUITE_P(
    Lines, ScriptLineParse,
    testing::Values(
        LineCase{"0102 status 5", Match::Exact, {0x01, 0x02}, with([](ReplySpec& r) { r.status = 5; })},
        LineCase{"* echo", Match::Any, {}, packet_reply()},
        LineCase{"- silent", Match::Exact, {}, with([](ReplySpec& r) { r.kind = Kind::Silent; })},
        LineCase{"  01*\tpause 80 after 4  ", Match::Prefix, {0x01}, with([](ReplySpec& r) {
                     r.pause_ms = 80;
                     r.pause_after = 4;
                 })},
        LineCase{"ab0C pause 25", Match::Exact, {0xAB, 0x0C}, with([](ReplySpec& r) { r.pause_ms = 25; })},
        LineCase{"AbCd data - status 0x7F", Match::Exact, {0xAB, 0xCD}, with([](ReplySpec& r) {
                     // A - stands for no bytes here as it does in the match, and a status may be
                     // written in hex.
                     r.data = Bytes{};
                     r.status = 0x7F;
                 })},
        LineCase{"03 data 99AA", Match::Exact, {0x03}, with([](ReplySpec& r) {
                     r.data = Bytes{0x99, 0xAA};
                 })},
        LineCase{"03 long", Match::Exact, {0x03}, with([](ReplySpec& r) { r.long_length = 300; })},
        LineCase{"03 long 400 bad-check", Match::Exact, {0x03}, with([](ReplySpec& r) {
                     // The number replaces the 300 that long stands for by itself.
                     r.long_length = 400;
                     r.bad_check = true;
                 })},
        LineCase{"04 bad-length delay 30 # a comment", Match::Exact, {0x04}, with([](ReplySpec& r) {
                     r.bad_length = true;
                     r.delay_ms = 30;
                 })},
        LineCase{"05 raw 010700100016e9 pause 25 after 2", Match::Exact, {0x05}, with([](ReplySpec& r) {
                     // raw takes a pause, since that splits the bytes without changing them; the
                     // error table shows that it refuses a status.
                     r.kind = Kind::Raw;
                     r.raw = {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9};
                     r.pause_ms = 25;
                     r.pause_after = 2;
                 })},
        LineCase{"06 chunks 010700 +80 1000 +5 +5 16E9", Match::Exact, {0x06}, with([](ReplySpec& r) {
                     r.kind = Kind::Chunks;
                     // A pause belongs to the chunk after it, and pauses in a row add up: +5 +5
                     // gives the last chunk 10 ms. The first chunk has no pause before it and gets
                     // 0.
                     r.chunks = {{0, {0x01, 0x07, 0x00}}, {80, {0x10, 0x00}}, {10, {0x16, 0xE9}}};
                 })},
        LineCase{"07 chunks +40 AA", Match::Exact, {0x07}, with([](ReplySpec& r) {
                     r.kind = Kind::Chunks;
                     // A pause may come first, as it has a chunk to delay; at the end of the line
                     // it is an error.
                     r.chunks = {{40, {0xAA}}};
                 })}));

// Such lines are neither rules nor errors: the result has no value.
TEST(ScriptLineParse, BlankAndCommentLinesGiveNothing) {
    for (const char* text : {"", "   \t", "# only a comment", "   # indented comment"})
        EXPECT_FALSE(parse_script_line(text, 1).has_value()) << text;
}

struct ErrorCase {
    const char* text;
    const char* says;  // part of the message
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.text;
}

class ScriptLineError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ScriptLineError, NamesTheLineAndTheFault) {
    const ErrorCase& c = GetParam();
    try {
        // The name and the number are passed in for the message, which has to open with
        // "cases.txt:12: ".
        parse_script_line(c.text, 12, "cases.txt");
        // Reached when nothing is thrown; without it a faulty line that is accepted would pass the
        // test.
        ADD_FAILURE() << "no error for: " << c.text;
    } catch (const ScriptError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("cases.txt:12: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
}

// Several rows sit just past a limit: 256 is one more than a status byte holds, and a pause or its
// after must be at least 1. long can't go below 7, the size of a reply without data: start, two
// length bytes, 0x10, status and two check bytes. silent is refused both before and after another
// action, and after needs a pause to belong to.
INSTANTIATE_TEST_SUITE_P(
    Lines, ScriptLineError,
    testing::Values(ErrorCase{"0 status 1", "is not a match"}, ErrorCase{"ZZ* echo", "is not a match"},
                    ErrorCase{"* echo*", "unknown action"}, ErrorCase{"*", "no action"},
                    ErrorCase{"01 status 256", "not a status"}, ErrorCase{"01 status", "needs"},
                    ErrorCase{"01 frobnicate", "unknown action 'frobnicate'"},
                    ErrorCase{"01 silent status 1", "stands alone"},
                    ErrorCase{"01 status 1 silent", "stands alone"},
                    ErrorCase{"01 status 1 chunks 00", "stands alone"}, ErrorCase{"01 chunks", "needs"},
                    ErrorCase{"01 chunks 00 +5", "pause at the end"},
                    ErrorCase{"01 chunks 0G", "not hex bytes"}, ErrorCase{"01 chunks 00 +x", "not a pause"},
                    ErrorCase{"01 raw 0107 status 2", "'raw' sends"},
                    ErrorCase{"01 raw 010", "not hex bytes"}, ErrorCase{"01 data 1", "not hex bytes"},
                    ErrorCase{"01 pause 0", "at least 1 ms"},
                    ErrorCase{"01 pause 5 after 0", "at least 1 byte"}, ErrorCase{"01 after 3", "belongs"},
                    ErrorCase{"01 long 5", "at least 7"}, ErrorCase{"* delay -3", "not milliseconds"}));

TEST(Script, FirstMatchingLineWinsAndErrorsNameTheirLine) {
    std::istringstream in(
        "# cases\n"
        "0102 status 1\n"
        "01*  status 2\r\n"
        "\n"
        "-    status 3\n"
        "*    status 4\n");
    const Script script = parse_script(in, "s");
    // The comment and the blank line leave no entry, so 4 of the 6 lines remain. The carriage
    // return after "status 2" has to be dropped for that line to parse.
    ASSERT_EQ(script.lines.size(), 4u);
    const auto status_for = [&script](const Bytes& data) {
        const ScriptLine* line = script.find(data);
        // -1 is outside the range of a status, so it can stand for no match.
        return line == nullptr ? -1 : line->reply.status;
    };
    EXPECT_EQ(status_for({0x01, 0x02}), 1);
    EXPECT_EQ(status_for({0x01, 0x02, 0x03}), 2);  // not exact: the prefix line
    EXPECT_EQ(status_for({0x01}), 2);
    // 01* needs a first byte to match, so for a request without data the - line is the first that
    // fits.
    EXPECT_EQ(status_for({}), 3);
    EXPECT_EQ(status_for({0x02}), 4);
    EXPECT_EQ(script.find({0x01, 0x02})->line_no, 2);

    std::istringstream none("0102 status 1\n");
    // Without a * line a request can stay unmatched; find then gives a null pointer, which a
    // caller has to test before use.
    EXPECT_EQ(parse_script(none, "s").find({0x03}), nullptr);

    std::istringstream bad("* echo\n\n01 stauts 2\n");
    // The inner try checks the message and throws the exception on, so that EXPECT_THROW still
    // sees it and checks its type.
    EXPECT_THROW(
        {
            try {
                parse_script(bad, "bad.txt");
            } catch (const ScriptError& e) {
                EXPECT_STREQ(e.what(), "bad.txt:3: unknown action 'stauts'");
                throw;
            }
        },
        ScriptError);
    // A file that can't be opened gives the same exception type as a faulty line, so one handler
    // covers both.
    EXPECT_THROW(load_script("/nonexistent/script.txt"), ScriptError);
}

struct BuildCase {
    const char* name;
    ReplySpec reply;
    Bytes request_data;
    // What has to be sent, in order, each chunk with the milliseconds to wait before it; empty
    // when there is no reply.
    std::vector<Chunk> chunks;
};

void PrintTo(const BuildCase& c, std::ostream* os) {
    *os << c.name;
}

class BuildReply : public testing::TestWithParam<BuildCase> {};

TEST_P(BuildReply, PlaysTheseChunks) {
    const BuildCase& c = GetParam();
    Bytes body{0x10};
    body.insert(body.end(), c.request_data.begin(), c.request_data.end());
    const Request request = parse_request(make_packet(body));
    // Stops here if the packet is refused, as the comparison below would then say nothing about
    // the reply.
    ASSERT_TRUE(request.valid);
    EXPECT_EQ(build_reply(c.reply, request), c.chunks);
}

// The check bytes follow the content: for Status5 01^07^00^10^05 = 13 with the complement EC, so a
// new status changes both, while BadCheck differs from EchoNoData in the last byte alone. A pause
// without a given place splits after 3 bytes.
INSTANTIATE_TEST_SUITE_P(
    Replies, BuildReply,
    testing::Values(
        BuildCase{"Echo", {}, {0x01, 0x02}, {{0, {0x01, 0x09, 0x00, 0x10, 0x00, 0x01, 0x02, 0x1B, 0xE4}}}},
        BuildCase{"EchoNoData", {}, {}, {{0, {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9}}}},
        BuildCase{"Status5",
                  with([](ReplySpec& r) { r.status = 5; }),
                  {},
                  {{0, {0x01, 0x07, 0x00, 0x10, 0x05, 0x13, 0xEC}}}},
        BuildCase{"BadCheck",
                  with([](ReplySpec& r) { r.bad_check = true; }),
                  {},
                  {{0, {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE8}}}},
        // Only the length is wrong: the check bytes fit the bytes sent.
        BuildCase{"BadLength",
                  with([](ReplySpec& r) { r.bad_length = true; }),
                  {},
                  {{0, {0x01, 0x08, 0x00, 0x10, 0x00, 0x19, 0xE6}}}},
        BuildCase{"Data",
                  with([](ReplySpec& r) { r.data = Bytes{0xAA}; }),
                  {0x01, 0x02},
                  {{0, {0x01, 0x08, 0x00, 0x10, 0x00, 0xAA, 0xB3, 0x4C}}}},
        BuildCase{"PauseAfter3",
                  with([](ReplySpec& r) { r.pause_ms = 80; }),
                  {},
                  {{0, {0x01, 0x07, 0x00}}, {80, {0x10, 0x00, 0x16, 0xE9}}}},
        BuildCase{"DelayAndPause",
                  with([](ReplySpec& r) {
                      // The delay goes on the first chunk and the pause on the second: 40 ms, 5
                      // bytes, 25 ms, then the last 2.
                      r.delay_ms = 40;
                      r.pause_ms = 25;
                      r.pause_after = 5;
                  }),
                  {},
                  {{40, {0x01, 0x07, 0x00, 0x10, 0x00}}, {25, {0x16, 0xE9}}}},
        BuildCase{"PauseBeyondTheEndIsNoPause",
                  with([](ReplySpec& r) {
                      r.pause_ms = 25;
                      // The reply has 7 bytes, so a split after 7 leaves nothing to send after the
                      // pause, and it stays one chunk.
                      r.pause_after = 7;
                  }),
                  {},
                  {{0, {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9}}}},
        BuildCase{"Raw",
                  with([](ReplySpec& r) {
                      r.kind = Kind::Raw;
                      // These bytes get no length, status or check bytes and no echo of the
                      // request, but the pause splits them as it does a packet.
                      r.raw = {0xDE, 0xAD, 0xBE};
                      r.pause_ms = 10;
                      r.pause_after = 1;
                  }),
                  {0x01},
                  {{0, {0xDE}}, {10, {0xAD, 0xBE}}}},
        BuildCase{"Silent", with([](ReplySpec& r) { r.kind = Kind::Silent; }), {0x01}, {}},
        BuildCase{"Chunks",
                  with([](ReplySpec& r) {
                      r.kind = Kind::Chunks;
                      // Comes out unchanged, and the request's data plays no part.
                      r.chunks = {{0, {0x01}}, {80, {0x02}}};
                  }),
                  {0x01},
                  {{0, {0x01}}, {80, {0x02}}}}));

TEST(BuildReply, LongReplyHasTheGivenLengthAndRightCheckBytes) {
    Request request = parse_request(make_packet({0x10, 0x01, 0x02}));
    const auto chunks = build_reply(with([](ReplySpec& r) { r.long_length = 300; }), request);
    ASSERT_EQ(chunks.size(), 1u);
    const Bytes& p = chunks[0].bytes;
    ASSERT_EQ(p.size(), 300u);
    // The length is stored low byte first, and << binds tighter than |, so this is 0x2C | (0x01 <<
    // 8) = 300.
    EXPECT_EQ(p[1] | p[2] << 8, 300);
    // Five bytes come before the data: the start byte, two for the length, 0x10 and the status.
    EXPECT_EQ(p[5], 0x01);  // the echo comes first, the padding after it
    EXPECT_EQ(p[6], 0x02);
    std::uint8_t a = 0;
    // Leaves out the two check bytes themselves: with 300 bytes the last index taken is 297.
    for (std::size_t i = 0; i + 2 < p.size(); ++i) a ^= p[i];
    EXPECT_EQ(p[298], a);
    EXPECT_EQ(p[299], a ^ 0xFF);
}

struct RequestCase {
    const char* name;
    Bytes packet;
    bool valid;
    // Compared for a valid packet alone; a refused one has to give a problem text instead.
    Bytes data;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(ParseRequest, ChecksStartLengthAndCheckBytes) {
    const RequestCase& c = GetParam();
    const Request r = parse_request(c.packet);
    EXPECT_EQ(r.valid, c.valid) << r.problem;
    if (c.valid)
        EXPECT_EQ(r.data, c.data);
    else
        EXPECT_FALSE(r.problem.empty());
}

// The bad rows keep their other parts right, so that the check meant has to catch them.
// LengthDiffers claims 7 bytes and has 6, though 01^07^00^10 = 16 fits. StartByte and TooShort
// also have fitting check bytes. WrongAandB holds 17 and E8, which are complements, so comparing
// the two with each other isn't enough: the XOR of the bytes before them is 16.
INSTANTIATE_TEST_SUITE_P(
    Requests, ParseRequest,
    testing::Values(RequestCase{"NoData", {0x01, 0x06, 0x00, 0x10, 0x17, 0xE8}, true, {}},
                    RequestCase{
                        "TwoBytes", {0x01, 0x08, 0x00, 0x10, 0xAB, 0x0C, 0xBE, 0x41}, true, {0xAB, 0x0C}},
                    RequestCase{"WrongB", {0x01, 0x06, 0x00, 0x10, 0x17, 0xE9}, false, {}},
                    RequestCase{"WrongAandB", {0x01, 0x06, 0x00, 0x11, 0x17, 0xE8}, false, {}},
                    RequestCase{"LengthDiffers", {0x01, 0x07, 0x00, 0x10, 0x16, 0xE9}, false, {}},
                    RequestCase{"StartByte", {0x02, 0x06, 0x00, 0x10, 0x14, 0xEB}, false, {}},
                    RequestCase{"TooShort", {0x01, 0x05, 0x00, 0x04, 0xFB}, false, {}}));

// from_hex gives no value for an odd number of digits or for any character that is no hex digit, a
// blank included, so words have to be split before they reach it. to_hex writes upper case with a
// blank between bytes, which its second argument can turn off.
TEST(Hex, ReadsEitherCaseAndRefusesOddOrForeignDigits) {
    EXPECT_EQ(from_hex("00ffAb"), (Bytes{0x00, 0xFF, 0xAB}));
    EXPECT_EQ(from_hex(""), Bytes{});
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_FALSE(from_hex("0g"));
    EXPECT_FALSE(from_hex("0 "));
    EXPECT_EQ(to_hex({0x01, 0xAB}), "01 AB");
    EXPECT_EQ(to_hex({0x01, 0xAB}, false), "01AB");
}

}  // namespace
}  // namespace vakor::sim
