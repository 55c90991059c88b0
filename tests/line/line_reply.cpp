// A mapping line's options on this line: `reply=length` ends a pass-through at its whole
// reply by the reply's length field, `gap=MS` sets the quiet time that ends a receive. COM1
// is mapped to the same end (a `serial:` line, or the network line with the options).
#include <thread>
#include <vector>

#include "line_fixture.hpp"
#include "sim/replies.hpp"

namespace vakor::line {
namespace {

// The reply to "0102" (status 0, the data echoed), and two whose length field no reply
// can have.
const Bytes kReply = {0x01, 0x09, 0x00, 0x10, 0x00, 0x01, 0x02, 0x1B, 0xE4};
const Bytes kLength4 = {0x01, 0x04, 0x00, 0x10, 0x00, 0x16, 0xE9};
const Bytes kLength300 = {0x01, 0x2C, 0x01, 0x10, 0x00, 0x16, 0xE9};

Bytes part(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}
Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The cases that must end before the gap run with a gap of 400 ms, so that "before the
// gap" is a bound no busy machine (or emulated one) reaches.
struct ReplyCase {
    const char* name;
    const char* options;
    std::vector<Chunk> reply;
    std::int32_t result;
    bool early = false;      // ends well before the gap (the length field decided it)
    bool one_burst = false;  // needs the trailing bytes in with the reply (burst_in_one_read)
};

class ReplyEnd : public LineTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyEnd, AsTheMappingLinesOptionsSay) {
    const ReplyCase& c = GetParam();
    if (c.one_burst && !driver().burst_in_one_read)
        GTEST_SKIP()
            << "this line hands a burst over in pieces: trailing bytes may come after the reply's end";
    map_with_options(c.options);
    open({115200, "8N1"});
    sim::Reply reply;
    reply.chunks = c.reply;
    far().queue(reply);
    const char command[] = "0102";
    std::int32_t length = 4;
    std::uint8_t got[VAKOR_REPLY_SIZE] = {};
    const auto start = Clock::now();
    const std::int32_t result = Vakor_PassThroughCmd(port(), &length, command, got);
    const double took = ms_since(start);
    EXPECT_EQ(result, c.result) << "after " << took << " ms";
    if (result == VAKOR_OK) {
        EXPECT_EQ(Bytes(got, got + length), kReply);
    }
    if (c.early) {
        EXPECT_LT(took, 200.0) << "ended by the length field, not by the 400 ms gap";
    }
    // What came after the reply is dropped by the next transmit's purge.
    ASSERT_TRUE(far().wait_idle(2s));
    std::this_thread::sleep_for(50ms);
    far().set_responder(
        [](const Bytes& request) { return sim::build_reply(sim::ReplySpec{}, sim::parse_request(request)); });
    length = 4;
    ASSERT_EQ(Vakor_PassThroughCmd(port(), &length, command, got), VAKOR_OK);
    EXPECT_EQ(Bytes(got, got + length), kReply);
}

const Bytes kHead = part(kReply, 0, 3);
const Bytes kTail = part(kReply, 3, kReply.size());

INSTANTIATE_TEST_SUITE_P(
    Options, ReplyEnd,
    ::testing::Values(
        ReplyCase{"Whole", "reply=length gap=400", {Chunk{0, kReply}}, VAKOR_OK, true},
        ReplyCase{"Pauses20And30Kept",
                  "reply=length",
                  {Chunk{0, kHead}, Chunk{20, part(kReply, 3, 6)}, Chunk{30, part(kReply, 6, 9)}},
                  VAKOR_OK},
        ReplyCase{"CutBy80", "reply=length", {Chunk{0, kHead}, Chunk{80, kTail}}, VAKOR_E_REPLY_LENGTH},
        ReplyCase{"TrailingInTheSameBurst",
                  "reply=length",
                  {Chunk{0, joined(kReply, {0x55, 0x55})}},
                  VAKOR_E_REPLY_LENGTH,
                  false,
                  true},
        ReplyCase{"TrailingAfter10",
                  "reply=length gap=400",
                  {Chunk{0, kReply}, Chunk{10, {0x55, 0x55}}},
                  VAKOR_OK,
                  true},
        ReplyCase{"LengthField4", "reply=length gap=400", {Chunk{0, kLength4}}, VAKOR_E_REPLY_LENGTH, true},
        ReplyCase{
            "LengthField300", "reply=length gap=400", {Chunk{0, kLength300}}, VAKOR_E_REPLY_LENGTH, true},
        ReplyCase{"Gap150KeepsA100Pause", "gap=150", {Chunk{0, kHead}, Chunk{100, kTail}}, VAKOR_OK},
        ReplyCase{"Gap20SplitsAt30", "gap=20", {Chunk{0, kHead}, Chunk{30, kTail}}, VAKOR_E_REPLY_LENGTH},
        ReplyCase{"NoOptionsKeeps30", "", {Chunk{0, kHead}, Chunk{30, kTail}}, VAKOR_OK},
        ReplyCase{"NoOptionsCutsAt80", "", {Chunk{0, kHead}, Chunk{80, kTail}}, VAKOR_E_REPLY_LENGTH}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vakor::line
