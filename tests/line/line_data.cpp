// SPDX-License-Identifier: MIT
// Data and timing on the line: every byte value both ways, 64 KiB both ways, and the
// pass-through end to end with the simulator answering at the far end, its reply's pauses
// kept or split by the library's 50 ms gap as on any wire.
#include <vector>

#include "line_fixture.hpp"
#include "sim/replies.hpp"

namespace vakor::line {
namespace {

Bytes every_byte_value() {
    Bytes b(256);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

// A pattern with every value in every position modulo 256, and no run that repeats at a
// power-of-two stride (so a lost or doubled block shows).
Bytes pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i + i / 251);
    return b;
}

// Where two byte strings first differ, for a failure message that says more than "not equal".
std::string first_difference(const Bytes& got, const Bytes& expected) {
    std::size_t i = 0;
    while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
    if (i == got.size() && i == expected.size()) return "equal";
    return std::to_string(got.size()) + " bytes of " + std::to_string(expected.size()) +
           ", first difference at " + std::to_string(i);
}

// A reply the far end plays without waiting for a request.
sim::Reply at_once(Bytes bytes) {
    sim::Reply r;
    r.trigger = sim::Trigger::Now;
    r.chunks.push_back({0, std::move(bytes)});
    return r;
}

struct DataCase {
    std::uint32_t baud;
};

class AllByteValues : public LineTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(AllByteValues, ReachTheFarEndUnchanged) {
    open({GetParam().baud, "8N1"});
    const Bytes sent = every_byte_value();
    transmit(sent);
    ASSERT_TRUE(far().wait_received(sent.size(), 10s)) << far().received().size() << " bytes arrived";
    const Bytes got = far().received();
    EXPECT_EQ(got, sent) << first_difference(got, sent);
}

TEST_P(AllByteValues, ComeFromTheFarEndUnchanged) {
    open({GetParam().baud, "8N1"});
    const Bytes sent = every_byte_value();
    far().queue(at_once(sent));
    const Bytes got = receive(sent.size(), 10s);
    EXPECT_EQ(got, sent) << first_difference(got, sent);
}

INSTANTIATE_TEST_SUITE_P(Rates, AllByteValues, ::testing::Values(DataCase{9600}, DataCase{115200}),
                         [](const auto& param_info) { return std::to_string(param_info.param.baud); });

// 64 KiB take 5.7 s on the wire at 115200 8N1: the receive timeout is raised to cover it
// twice over, and the far end is given as long.
constexpr std::size_t kBulk = 64 * 1024;
constexpr std::uint32_t kBulkTimeoutMs = 15000;

class Bulk : public LineTest {
protected:
    void SetUp() override {
        LineTest::SetUp();
        if (HasFatalFailure()) return;
        open({115200, "8N1"});
        set_timeout(kBulkTimeoutMs);
    }
};

TEST_F(Bulk, SixtyFourKiBReachTheFarEnd) {
    const Bytes sent = pattern(kBulk);
    transmit(sent);
    ASSERT_TRUE(far().wait_received(sent.size(), std::chrono::milliseconds(kBulkTimeoutMs)))
        << far().received().size() << " bytes arrived";
    const Bytes got = far().received();
    EXPECT_EQ(got, sent) << first_difference(got, sent);
}

TEST_F(Bulk, SixtyFourKiBComeFromTheFarEnd) {
    const Bytes sent = pattern(kBulk);
    far().queue(at_once(sent));
    const Bytes got = receive(sent.size(), std::chrono::milliseconds(2 * kBulkTimeoutMs));
    EXPECT_EQ(got, sent) << first_difference(got, sent);
}

// The pass-through with the simulator's default answer (status 0, the data echoed) and a
// pause inside the reply after its first 3 bytes: 30 ms stays within the 50 ms gap that
// ends a reply, 80 ms cuts it in two (the first part alone has the wrong length).
struct PauseCase {
    const char* name;
    std::uint32_t pause_ms;
    std::int32_t result;
};

class PassThrough : public LineTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PassThrough, ReplyPauseIsKeptOrSplit) {
    open({9600, "8N1"});
    sim::ReplySpec plan;
    plan.pause_ms = GetParam().pause_ms;
    far().set_responder(
        [plan](const Bytes& request) { return sim::build_reply(plan, sim::parse_request(request)); });

    const char command[] = "0102A0FF";
    std::int32_t length = 8;
    std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
    const auto start = Clock::now();
    const std::int32_t result = Vakor_PassThroughCmd(port(), &length, command, reply);
    const double took = ms_since(start);
    ASSERT_EQ(result, GetParam().result) << "after " << took << " ms";
    // The far end saw exactly the request the library builds for 01 02 A0 FF.
    const Bytes request = sim::make_packet({0x10, 0x01, 0x02, 0xA0, 0xFF});
    ASSERT_TRUE(far().wait_exchanges(1, 2s));
    EXPECT_EQ(far().exchanges().at(0).request, request);
    if (result == VAKOR_OK) {
        const Bytes expected = sim::make_packet({0x10, 0x00, 0x01, 0x02, 0xA0, 0xFF});
        ASSERT_EQ(length, static_cast<std::int32_t>(expected.size()));
        EXPECT_EQ(Bytes(reply, reply + length), expected);
        // The reply's end is the 50 ms gap after its last byte, plus the pause inside it.
        EXPECT_GE(took, 50.0 + GetParam().pause_ms);
    } else {
        EXPECT_EQ(length, 8) << "a failed pass-through leaves the length as it was";
    }
}

INSTANTIATE_TEST_SUITE_P(Pauses, PassThrough,
                         ::testing::Values(PauseCase{"None", 0, VAKOR_OK},
                                           PauseCase{"Kept30ms", 30, VAKOR_OK},
                                           PauseCase{"Split80ms", 80, VAKOR_E_REPLY_LENGTH}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vakor::line
