// SPDX-License-Identifier: MIT
// Vakor_PassThroughCmd against the test device: the request on the line, each kind of reply.
#include <thread>

#include "library_fixture.hpp"
#include "send_gaps.hpp"

namespace vakor::test {
namespace {

// A whole reply: start byte 0x01, length 0x07 0x00 counting all seven bytes, 0x10, status 0x00,
// then two check bytes. The first is the XOR of the bytes before it (0x01 ^ 0x07 ^ 0x10 = 0x16),
// the second its complement, 0xE9.
const Bytes kGoodReply{0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9};

class PassThroughTest : public LibraryTest {
protected:
    // Runs one pass-through, on the fixture's port when port is 0. length_ goes in as the number
    // of characters in text and comes back as the reply's length in bytes. reply_ is refilled with
    // 0xCC for each call, so bytes the library did not write can be recognised.
    std::int32_t pass(const char* text, std::int32_t port = 0) {
        length_ = static_cast<std::int32_t>(std::char_traits<char>::length(text));
        reply_.assign(300, 0xCC);
        return Vakor_PassThroughCmd(port ? port : port_, &length_, text, reply_.data());
    }
    std::int32_t length_ = 0;
    Bytes reply_;
};

TEST_F(PassThroughTest, GoodReplyIsCheckedAndCopied) {
    device_->queue(sim::reply(kGoodReply));
    ASSERT_EQ(pass("0102"), VAKOR_OK);
    EXPECT_EQ(length_, 7);
    EXPECT_EQ(Bytes(reply_.begin(), reply_.begin() + 7), kGoodReply);
    // The byte after the seventh still has its fill, so the copy stops at the reply's length.
    EXPECT_EQ(reply_[7], 0xCC);
    // The four hex digits travel as two data bytes, 0x01 0x02, which makes a packet of eight. Its
    // check bytes follow the same rule: 0x01 ^ 0x08 ^ 0x10 ^ 0x01 ^ 0x02 = 0x1A, complement 0xE5.
    EXPECT_EQ(device_->received(), (Bytes{0x01, 0x08, 0x00, 0x10, 0x01, 0x02, 0x1A, 0xE5}));
}

struct FailureCase {
    const char* name;
    std::vector<Chunk> reply;
    std::int32_t result;
};
std::ostream& operator<<(std::ostream& os, const FailureCase& c) {
    return os << c.name;
}

// The body starts with 0x10 0x00 as a good reply's does, so its size is what gets it refused.
Bytes long_reply() {
    Bytes body(302, 0x5A);
    body[0] = 0x10;
    body[1] = 0x00;
    return sim::make_packet(body);  // its length field says 306: more than a receive takes
}

class PassThroughFailure : public PassThroughTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PassThroughFailure, GivesItsCodeAndLeavesTheCallerAlone) {
    device_->queue(on_request(GetParam().reply));
    EXPECT_EQ(pass("0102"), GetParam().result);
    // Both outputs are written on success only: length_ keeps the 4 characters of "0102" and the
    // buffer its fill.
    EXPECT_EQ(length_, 4);
    EXPECT_EQ(reply_, Bytes(300, 0xCC));
}

// The status_05 and start_byte_02 rows carry check bytes that match their changed content (0x01 ^
// 0x07 ^ 0x10 ^ 0x05 = 0x13), so the status or start byte itself causes the error. The row with
// length 8 keeps 0x16 0xE9, which no longer match, and still expects the length code: the length
// is tested before the check bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, PassThroughFailure,
    ::testing::Values(
        FailureCase{"status_05", {{0, {0x01, 0x07, 0x00, 0x10, 0x05, 0x13, 0xEC}}}, VAKOR_E_TRANSFER},
        FailureCase{"length_field_8_on_7_bytes",
                    {{0, {0x01, 0x08, 0x00, 0x10, 0x00, 0x16, 0xE9}}},
                    VAKOR_E_REPLY_LENGTH},
        FailureCase{
            "wrong_check_bytes", {{0, {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE8}}}, VAKOR_E_REPLY_CHECK},
        FailureCase{"start_byte_02", {{0, {0x02, 0x07, 0x00, 0x10, 0x00, 0x15, 0xEA}}}, VAKOR_E_REPLY_CHECK},
        FailureCase{"pause_80ms_inside",
                    {{0, {0x01, 0x07, 0x00}}, {80, {0x10, 0x00, 0x16, 0xE9}}},
                    VAKOR_E_REPLY_LENGTH},
        FailureCase{"longer_than_255_bytes", {{0, long_reply()}}, VAKOR_E_REPLY_LENGTH}));

// The device stamps its writes; a reply split where the device made the pause wider than
// kLateGapMs proves nothing about the 50 ms interval, and the trial runs again.
TEST_F(PassThroughTest, APause25MsInsideTheReplyStaysInOneReceive) {
    for (int trial = 1; trial <= kLateTrials; ++trial) {
        device_->queue(on_request({{0, {0x01, 0x07, 0x00}}, {25, {0x10, 0x00, 0x16, 0xE9}}}));
        const std::int32_t result = pass("0102");
        settle();
        const std::vector<sim::Exchange> exchanges = device_->exchanges();
        ASSERT_FALSE(exchanges.empty());
        // The gap is measured between two stamped writes, one on each side of the pause.
        ASSERT_EQ(exchanges.back().sent.size(), 2u);
        const double gap = widest_gap_ms(exchanges.back().sent);
        // Only a failure with a late device is tried again. A success counts whatever the gap was,
        // and a failure with a gap within the limit is reported below.
        if (result != VAKOR_OK && gap > kLateGapMs) {
            if (trial == kLateTrials)
                GTEST_SKIP() << "the device was late in all " << kLateTrials << " trials";
            continue;
        }
        EXPECT_EQ(result, VAKOR_OK) << "trial " << trial << ", the device's pause " << gap << " ms at most";
        EXPECT_EQ(length_, 7);
        EXPECT_EQ(Bytes(reply_.begin(), reply_.begin() + 7), kGoodReply);
        return;
    }
}

TEST_F(PassThroughTest, NoReplyGivesNoReplyAfterTheTimeout) {
    set_timeout("400");
    device_->queue(on_request({}));
    const auto start = Clock::now();
    EXPECT_EQ(pass("0102"), VAKOR_E_NO_REPLY);
    EXPECT_GE(ms_since(start), 399.0);
}

TEST_F(PassThroughTest, LeftoversOfAnEarlierExchangeDoNotSpoilTheNext) {
    // The first reply is followed, after a gap, by stray bytes that nobody reads.
    device_->queue(on_request({{0, kGoodReply}, {100, {0x01, 0x07, 0x00, 0x99}}}));
    ASSERT_EQ(pass("01"), VAKOR_OK);
    // The stray bytes must be waiting before the next call, or it would have nothing to discard.
    settle();
    device_->queue(sim::reply(sim::make_packet({0x10, 0x00, 0xAB})));
    ASSERT_EQ(pass("02"), VAKOR_OK);
    // Three body bytes plus five of framing make 8; index 5 is the first byte after the status.
    EXPECT_EQ(length_, 8);
    EXPECT_EQ(reply_[5], 0xAB);
}

TEST_F(PassThroughTest, DeviceGoingAwayGivesNoReplyPromptly) {
    device_->queue(on_request({}));
    std::thread unplug([this] {
        // The request for "01" is 7 bytes, one data byte fewer than for "0102". Waiting for all of
        // them puts the hang-up in the wait for the reply, not in the transmit.
        if (device_->wait_received(7, 5s)) device_->hang_up();
    });
    const auto start = Clock::now();
    EXPECT_EQ(pass("01"), VAKOR_E_NO_REPLY);
    EXPECT_LT(ms_since(start), 2000.0) << "well before the 2500 ms receive timeout";
    // The checks above are EXPECTs so that this join is always reached: destroying a joinable
    // std::thread ends the program.
    unplug.join();
}

TEST_F(PassThroughTest, TwoPortsOnTwoThreadsRunAtOnce) {
    sim::Device second(dir_, "COM2");
    const std::int32_t port2 = Vakor_OpenSerialPort("COM2", 115200, 0, 0, 8);
    ASSERT_GT(port2, 0);
    // Each device answers after 250 ms with data of its own.
    device_->queue(on_request({{250, sim::make_packet({0x10, 0x00, 0x01})}}));
    second.queue(on_request({{250, sim::make_packet({0x10, 0x00, 0x02})}}));

    std::int32_t result2 = -1, length2 = 2;
    Bytes reply2(300, 0);
    const auto start = Clock::now();
    // Calls the library directly because pass() writes length_ and reply_, which the main thread
    // is using. The locals here are read only after the join.
    std::thread other([&] { result2 = Vakor_PassThroughCmd(port2, &length2, "BB", reply2.data()); });
    const std::int32_t result1 = pass("AA");
    other.join();
    const double elapsed = ms_since(start);

    EXPECT_EQ(result1, VAKOR_OK);
    EXPECT_EQ(result2, VAKOR_OK);
    EXPECT_EQ(reply_[5], 0x01);
    EXPECT_EQ(reply2[5], 0x02);
    // Each call takes the device's 250 ms plus the 50 ms quiet gap that ends the receive; two in
    // turn would need 600 ms.
    EXPECT_LT(elapsed, 550.0) << "one after the other would take 2 x 300 ms";
    EXPECT_EQ(Vakor_CloseSerialPort(port2), 0);
}

}  // namespace
}  // namespace vakor::test
