// SPDX-License-Identifier: MIT
// The pass-through command on the fake platform: the request it sends, and each outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "VakorDLL.h"
#include "core_fixture.hpp"
#include "protocol/packet.hpp"
#include "request_cases.hpp"

namespace vakor::fake {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kCanary = 0xCC;
constexpr std::size_t kCallerBuffer = 300;  // 255 that the caller owes, and a canary zone after

// The pair is computed before either byte is added, so it covers the body alone. For example 02 07
// 00 10 00 gets 15 and EA. This lets a case have right checks while something else in it is wrong.
Bytes with_checks(Bytes body) {
    const CheckBytes check = ComputePacketChecksum(body.data(), body.size());
    body.push_back(check.a);
    body.push_back(check.b);
    return body;
}

// Gives each test an open port and a painted reply buffer, and keeps the length in a member, so
// that a test can inspect what the command did to both after it returns.
class PassThroughTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        port_ = open_fake_port();
        reply_.assign(kCallerBuffer, kCanary);
    }
    void TearDown() override {
        // The port is closed first because the base class checks for ports left open.
        close_fake_port(port_);
        CoreTest::TearDown();
    }
    // The length goes in and out through the same variable: it holds the number of text characters
    // before the call and, on success, the size of the reply afterwards. It is set afresh here, so
    // calls within one test do not affect each other.
    std::int32_t call(const char* text, std::int32_t length) {
        length_ = length;
        return Vakor_PassThroughCmd(port_, &length_, text, reply_.data());
    }
    // What a failed command owes its caller: the length still holds the value passed in, and not
    // one byte of the buffer has changed.
    void expect_caller_untouched(std::int32_t length_given) const {
        EXPECT_EQ(length_, length_given);
        for (std::size_t i = 0; i < reply_.size(); ++i) {
            if (reply_[i] != kCanary) {
                ADD_FAILURE() << "reply buffer written at " << i;
                // One report is enough; a stray copy would otherwise add up to 300 failures.
                break;
            }
        }
    }
    std::int32_t port_ = 0;
    std::int32_t length_ = 0;
    Bytes reply_;
};

using test::RequestCase;

class PassThroughRequest : public PassThroughTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(PassThroughRequest, SendsExactlyThisPacketAndLeavesTheTextAlone) {
    const RequestCase& c = GetParam();
    // A copy is handed to the command, so a change made to it in place shows up against the
    // table's text below.
    const std::string text = c.text;
    call(text.c_str(), c.length);  // no reply queued: the outcome is not what this looks at
    EXPECT_EQ(fake().written(), c.request);
    EXPECT_EQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, PassThroughRequest, ::testing::ValuesIn(test::request_cases()));

TEST_F(PassThroughTest, LongestCommandSendsA255BytePacket) {
    const std::string text(498, '7');
    call(text.c_str(), 498);
    // 498 characters make 249 data bytes, and the 6 bytes around them bring the packet to 255. The
    // size is checked fatally because the next line indexes into it.
    ASSERT_EQ(fake().written().size(), 255u);
    EXPECT_EQ(fake().written()[1], 255);
}

TEST_F(PassThroughTest, BadArgumentsSendNothing) {
    const char* text = "0102";
    std::int32_t length = 4;
    // These calls bypass call(), which has no way to pass a null length or reply pointer.
    EXPECT_EQ(Vakor_PassThroughCmd(port_, nullptr, text, reply_.data()), VAKOR_E_ARGUMENT);
    EXPECT_EQ(Vakor_PassThroughCmd(port_, &length, nullptr, reply_.data()), VAKOR_E_ARGUMENT);
    EXPECT_EQ(Vakor_PassThroughCmd(port_, &length, text, nullptr), VAKOR_E_ARGUMENT);
    // One character above the longest accepted command of 498.
    const std::string long_text(499, '0');
    EXPECT_EQ(call(long_text.c_str(), 499), VAKOR_E_ARGUMENT);
    expect_caller_untouched(499);
    EXPECT_EQ(call(text, -1), VAKOR_E_ARGUMENT);
    expect_caller_untouched(-1);
    EXPECT_EQ(fake().count(Op::WriteFile), 0u);
    // The purge is the first step of sending, so its absence shows that the arguments were judged
    // before the line was touched and that waiting input was not thrown away.
    EXPECT_EQ(fake().count(Op::PurgeComm), 0u);
}

// The script is a function because the fake has to be prepared inside the running test, and some
// outcomes need several steps in a given order.
struct OutcomeCase {
    const char* name;
    std::function<void(Platform&)> script;
    std::int32_t result;
};
std::ostream& operator<<(std::ostream& os, const OutcomeCase& c) {
    return os << c.name;
}

class PassThroughFailure : public PassThroughTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(PassThroughFailure, GivesItsCodeAndLeavesTheCallersLengthAndBufferAlone) {
    // Runs after SetUp has opened the port, so the scripted outcomes fall to the command and not
    // to the open.
    GetParam().script(fake());
    EXPECT_EQ(call("0102", 4), GetParam().result);
    expect_caller_untouched(4);
}

// The bytes are queued as an answer to the coming request. Input put on the line directly would be
// purged before the request goes out.
void rx(Platform& f, Bytes b) {
    f.queue_reply(std::move(b));
}

// The rows follow the order of the checks: sending, receiving, the length field, the start and
// check bytes, and last the status. A reply with several faults gets the code of the first check
// it fails, so changing that order changes what callers see.
INSTANTIATE_TEST_SUITE_P(
    FailureTable, PassThroughFailure,
    ::testing::Values(
        OutcomeCase{"send_fails", [](Platform& f) { f.script(Op::PurgeComm, fails(31)); }, VAKOR_E_SEND},
        OutcomeCase{"write_fails", [](Platform& f) { f.script(Op::WriteFile, fails(31)); }, VAKOR_E_SEND},
        OutcomeCase{"nothing_received", [](Platform&) {}, VAKOR_E_NO_REPLY},
        OutcomeCase{"receive_times_out",
                    [](Platform& f) {
                        f.script(Op::ReadFile, goes_pending());
                        // The wait falls to the read, as the result shows: a wait that failed
                        // during the write would give VAKOR_E_SEND.
                        f.script(Op::WaitForSingleObject, waits(sys::WAIT_TIMEOUT));
                    },
                    VAKOR_E_NO_REPLY},
        OutcomeCase{"line_gone_1167",
                    [](Platform& f) {
                        f.script(Op::ReadFile, goes_pending());
                        // Outcomes for one operation are used in the order they are scripted, and
                        // the write fetches its result first. Without this entry the 1167 would
                        // hit the write and the result would be VAKOR_E_SEND.
                        f.script(Op::GetOverlappedResult, Outcome{});  // the write's fetch
                        f.script(Op::GetOverlappedResult, fails(1167));
                    },
                    VAKOR_E_NO_REPLY},
        OutcomeCase{"count_above_255",
                    [](Platform& f) {
                        // The reply itself is good, so the count is the sole reason to refuse it:
                        // 300 is more than the 255 bytes that were asked for.
                        rx(f, with_checks({0x01, 0x07, 0x00, 0x10, 0x00}));
                        f.script(Op::GetOverlappedResult, Outcome{});
                        f.script(Op::GetOverlappedResult, reports(300));
                    },
                    VAKOR_E_NO_REPLY},
        OutcomeCase{"two_bytes",
                    [](Platform& f) {
                        // Too short to hold the length field, which takes the second and third
                        // bytes.
                        rx(f, {0x01, 0x02});
                    },
                    VAKOR_E_REPLY_LENGTH},
        OutcomeCase{"length_field_8_on_7_bytes",
                    [](Platform& f) {
                        rx(f, {0x01, 0x08, 0x00, 0x10, 0x00, 0x16, 0xE9});
                    },
                    VAKOR_E_REPLY_LENGTH},
        OutcomeCase{"length_high_byte_set",
                    [](Platform& f) {
                        // The length is two bytes, low byte first: 07 01 means 0x0107, or 263,
                        // against 7 bytes received. A test of the low byte alone would accept this
                        // reply, whose check bytes are right.
                        rx(f, with_checks({0x01, 0x07, 0x01, 0x10, 0x00}));
                    },
                    VAKOR_E_REPLY_LENGTH},
        OutcomeCase{"wrong_length_and_wrong_checks",
                    [](Platform& f) {
                        // Both the length and the last check byte are wrong; the length is judged
                        // first and decides the code.
                        rx(f, {0x01, 0x08, 0x00, 0x10, 0x00, 0x16, 0xE8});
                    },
                    VAKOR_E_REPLY_LENGTH},
        OutcomeCase{"wrong_check_bytes",
                    [](Platform& f) {
                        rx(f, {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE8});
                    },
                    VAKOR_E_REPLY_CHECK},
        OutcomeCase{"start_byte_02",
                    [](Platform& f) {
                        // The check pair matches this body, so the start byte is the one thing
                        // left to refuse.
                        rx(f, with_checks({0x02, 0x07, 0x00, 0x10, 0x00}));
                    },
                    VAKOR_E_REPLY_CHECK},
        OutcomeCase{"status_05",
                    [](Platform& f) {
                        // A well-formed packet with matching checks (16 ^ 05 = 13, complement EC)
                        // whose fifth byte, the status, is not zero.
                        rx(f, {0x01, 0x07, 0x00, 0x10, 0x05, 0x13, 0xEC});
                    },
                    VAKOR_E_TRANSFER},
        OutcomeCase{"five_byte_reply_status_is_check_byte",
                    [](Platform& f) {
                        // With 5 bytes the check pair sits at positions 3 and 4, so the status
                        // position holds FB, the second check byte. That is not zero, hence a
                        // transfer error although the packet verifies.
                        rx(f, {0x01, 0x05, 0x00, 0x04, 0xFB});
                    },
                    VAKOR_E_TRANSFER}));

struct SuccessCase {
    const char* name;
    Bytes reply;
};
std::ostream& operator<<(std::ostream& os, const SuccessCase& c) {
    return os << c.name;
}

class PassThroughSuccess : public PassThroughTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(PassThroughSuccess, ReportsTheLengthAndCopiesAllOfTheReplyAndNothingMore) {
    const Bytes& expected = GetParam().reply;
    fake().queue_reply(expected);
    // Fatal, because after a failure the length and the buffer hold nothing worth comparing.
    ASSERT_EQ(call("0102", 4), VAKOR_OK);
    EXPECT_EQ(length_, static_cast<std::int32_t>(expected.size()));
    EXPECT_EQ(Bytes(reply_.begin(), reply_.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    // The scan runs to the end of the 300-byte buffer, so copying a fixed 255 bytes instead of the
    // received count would be caught for the shorter replies.
    for (std::size_t i = expected.size(); i < reply_.size(); ++i) {
        ASSERT_EQ(reply_[i], kCanary) << "written past the reply at " << i;
    }
}

// A reply of 255 bytes, matching its length field FF. The body is filled up to 253 bytes, leaving
// room for the check pair. Each filler byte equals its own position, so a shifted or repeated
// piece in the copy is visible.
Bytes longest_reply() {
    Bytes body{0x01, 0xFF, 0x00, 0x10, 0x00};
    while (body.size() < 253) body.push_back(static_cast<std::uint8_t>(body.size()));
    return with_checks(body);
}

// The six-byte reply succeeds where a five-byte one fails: its status position holds the first
// check byte, and 01 ^ 06 ^ 00 ^ 07 happens to be 00.
INSTANTIATE_TEST_SUITE_P(Table, PassThroughSuccess,
                         ::testing::Values(SuccessCase{"good", {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9}},
                                           SuccessCase{"six_bytes", {0x01, 0x06, 0x00, 0x07, 0x00, 0xFF}},
                                           SuccessCase{"with_data", with_checks({0x01, 0x0A, 0x00, 0x10, 0x00,
                                                                                 0xDE, 0xAD, 0xBE})},
                                           SuccessCase{"longest", longest_reply()}));

// A port that reads replies by their length: the pass-through's receive starts a reply read
// in the place of its ReadFile, every other step as before; Vakor_Receive keeps ReadFile.
TEST_F(PassThroughTest, StartsAReplyReadOnlyWhereThePortReadsRepliesByLength) {
    const Bytes good{0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9};
    fake().forget_calls();  // the open's
    fake().queue_reply(good);
    ASSERT_EQ(call("0102", 4), VAKOR_OK);
    // The sequence with the feature off serves as the reference, so the test does not need to
    // spell out the steps of sending.
    const std::vector<Op> plain = fake().ops();
    EXPECT_EQ(fake().count(Op::ReadReply), 0u);

    // Clears the record again, so that the second sequence starts at the same point as the first
    // and the two can be compared as a whole.
    fake().forget_calls();
    fake().read_replies_by_length(true);
    fake().queue_reply(good);
    ASSERT_EQ(call("0102", 4), VAKOR_OK);
    std::vector<Op> expected = plain;
    // One substitution must explain the entire difference; an added, dropped or moved step makes
    // the comparison fail.
    std::replace(expected.begin(), expected.end(), Op::ReadFile, Op::ReadReply);
    EXPECT_EQ(fake().ops(), expected);
    EXPECT_EQ(fake().last(Op::ReadReply)->a, 255u);

    fake().forget_calls();
    std::uint8_t buffer[16] = {};
    // Vakor_Receive sends no request, so the byte is put on the line directly and not queued as a
    // reply. Reading by length is still switched on here.
    fake().queue_rx({0x42});
    EXPECT_EQ(Vakor_Receive(port_, buffer, sizeof buffer), 1);
    EXPECT_EQ(fake().count(Op::ReadReply), 0u);
    EXPECT_EQ(fake().count(Op::ReadFile), 1u);
}

// What a reply read returns is judged by the same checks, in the same order.
struct ReplyReadCase {
    const char* name;
    std::function<void(Platform&)> script;
    std::int32_t result;
};
std::ostream& operator<<(std::ostream& os, const ReplyReadCase& c) {
    return os << c.name;
}

class PassThroughReplyRead : public PassThroughTest, public ::testing::WithParamInterface<ReplyReadCase> {};

TEST_P(PassThroughReplyRead, IsJudgedAsAnyReceive) {
    // Has to be set before the command runs, since this setting decides which kind of read the
    // receive starts.
    fake().read_replies_by_length(true);
    GetParam().script(fake());
    EXPECT_EQ(call("0102", 4), GetParam().result);
    // Holds for the failing rows too: a reply read that cannot start or times out is not retried
    // with ReadFile.
    EXPECT_EQ(fake().count(Op::ReadFile), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PassThroughReplyRead,
    ::testing::Values(ReplyReadCase{"whole",
                                    [](Platform& f) {
                                        rx(f, {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9});
                                    },
                                    VAKOR_OK},
                      ReplyReadCase{"pending_then_whole",
                                    [](Platform& f) {
                                        rx(f, {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9});
                                        // The reply is already queued, so a read that goes pending
                                        // finds it when it is waited for; completing late must
                                        // give the same result as completing at once.
                                        f.script(Op::ReadReply, goes_pending());
                                    },
                                    VAKOR_OK},
                      ReplyReadCase{"short",
                                    [](Platform& f) {
                                        rx(f, {0x01, 0x08, 0x00, 0x10, 0x00, 0x16, 0xE9});
                                    },
                                    VAKOR_E_REPLY_LENGTH},
                      ReplyReadCase{"check_bytes",
                                    [](Platform& f) {
                                        rx(f, {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE8});
                                    },
                                    VAKOR_E_REPLY_CHECK},
                      ReplyReadCase{"start_fails", [](Platform& f) { f.script(Op::ReadReply, fails(1167)); },
                                    VAKOR_E_NO_REPLY},
                      ReplyReadCase{"times_out",
                                    [](Platform& f) {
                                        f.script(Op::ReadReply, goes_pending());
                                        f.script(Op::WaitForSingleObject, waits(sys::WAIT_TIMEOUT));
                                    },
                                    VAKOR_E_NO_REPLY}));

TEST_F(PassThroughTest, PurgesLeftoversAndReceivesAtMost255Bytes) {
    // If these two bytes survived, they would stand in front of the reply, and the length field
    // would be taken from the wrong place.
    fake().queue_rx({0x55, 0x55});  // left over from earlier traffic: purged before the request
    fake().queue_reply({0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9});
    ASSERT_EQ(call("", 0), VAKOR_OK);
    // The read asks for the full 255 bytes even for an empty command, because the size of the
    // reply is not known in advance.
    EXPECT_EQ(fake().last(Op::ReadFile)->a, 255u);
}

}  // namespace
}  // namespace vakor::fake
