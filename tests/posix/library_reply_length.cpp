// SPDX-License-Identifier: MIT
// A mapping line's options on a local serial port, on a pseudo-terminal with the test device:
// `COM3 serial:PATH reply=length` ends a pass-through at its whole reply, `gap=MS` sets the
// quiet time that ends every receive, and a port without options (mapped or not) gives
// exactly today's results.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VakorDLL.h"
#include "sim/device.hpp"
#include "sim/replies.hpp"

namespace {

using namespace vakor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sim::Bytes;
using sim::Chunk;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const Bytes kRequest = {0x01, 0x08, 0x00, 0x10, 0x01, 0x02, 0x1A, 0xE5};  // "0102"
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

sim::Reply on_request(std::vector<Chunk> chunks) {
    sim::Reply r;
    r.chunks = std::move(chunks);
    return r;
}

class ReplyLength : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vakor-reply-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("VAKOR_COM_DIR", dir_.c_str(), 1);  // unmapped names: the links here only
        device_ = std::make_unique<sim::Device>(dir_, "COM1");
        device_->set_responder([](const Bytes& request) {  // status 0, the data echoed
            return sim::build_reply(sim::ReplySpec{}, sim::parse_request(request));
        });
    }
    void TearDown() override {
        if (port_ > 0) {
            EXPECT_EQ(Vakor_CloseSerialPort(port_), 0);
        }
        device_.reset();
        unsetenv("VAKOR_PORTS");
        unsetenv("VAKOR_COM_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // options nullptr: the device's own name, unmapped; else COM3 mapped to it with them.
    void open_port(const char* options) {
        const std::string path = dir_ + "/VakorDLL.ports";
        std::ofstream(path) << "COM3 serial:" << dir_ << "/COM1 " << (options ? options : "") << "\n";
        setenv("VAKOR_PORTS", path.c_str(), 1);
        port_ = Vakor_OpenSerialPort(options ? "COM3" : "COM1", 115200, 0, 0, 8);
        ASSERT_GT(port_, 0);
    }
    std::int32_t pass(Bytes* reply = nullptr) {
        std::int32_t length = 4;
        std::uint8_t buffer[VAKOR_REPLY_SIZE] = {};
        const std::int32_t result = Vakor_PassThroughCmd(port_, &length, "0102", buffer);
        if (reply != nullptr && result == VAKOR_OK) reply->assign(buffer, buffer + length);
        return result;
    }

    std::string dir_;
    std::unique_ptr<sim::Device> device_;
    std::int32_t port_ = 0;
};

// The same table as through ser2net. The cases that must end before the gap run with a
// gap of 400 ms, so that "before the gap" is a bound no busy machine reaches.
struct ReplyEndCase {
    const char* name;
    const char* options;  // nullptr: the port unmapped
    std::vector<Chunk> reply;
    std::int32_t result;
    bool early = false;  // ends well before the gap (reply=length decided it)
};
std::ostream& operator<<(std::ostream& os, const ReplyEndCase& c) {
    return os << c.name;
}

class ReplyEnds : public ReplyLength, public ::testing::WithParamInterface<ReplyEndCase> {};

TEST_P(ReplyEnds, AsTheMappingLinesOptionsSay) {
    const ReplyEndCase& c = GetParam();
    open_port(c.options);
    device_->queue(on_request(c.reply));
    Bytes reply;
    const auto start = Clock::now();
    EXPECT_EQ(pass(&reply), c.result);
    const double took = ms_since(start);
    if (c.result == VAKOR_OK) {
        EXPECT_EQ(reply, kReply);
    }
    if (c.early) {
        EXPECT_LT(took, 200.0) << "ended by the length field, not by the 400 ms gap";
    }
    // Whatever came after the reply is dropped by the next transmit's purge.
    ASSERT_TRUE(device_->wait_idle(2s));
    ASSERT_EQ(pass(&reply), VAKOR_OK);
    EXPECT_EQ(reply, kReply);
}

const Bytes kHead = part(kReply, 0, 3);
const Bytes kTail = part(kReply, 3, kReply.size());

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyEnds,
    ::testing::Values(
        ReplyEndCase{"whole", "reply=length gap=400", {Chunk{0, kReply}}, VAKOR_OK, true},
        ReplyEndCase{"pauses_20_and_30_kept",
                     "reply=length",
                     {Chunk{0, kHead}, Chunk{20, part(kReply, 3, 6)}, Chunk{30, part(kReply, 6, 9)}},
                     VAKOR_OK},
        ReplyEndCase{"cut_by_80", "reply=length", {Chunk{0, kHead}, Chunk{80, kTail}}, VAKOR_E_REPLY_LENGTH},
        ReplyEndCase{"trailing_in_the_same_burst",
                     "reply=length",
                     {Chunk{0, joined(kReply, {0x55, 0x55})}},
                     VAKOR_E_REPLY_LENGTH},
        ReplyEndCase{"trailing_after_10",
                     "reply=length gap=400",
                     {Chunk{0, kReply}, Chunk{10, {0x55, 0x55}}},
                     VAKOR_OK,
                     true},
        ReplyEndCase{
            "length_field_4", "reply=length gap=400", {Chunk{0, kLength4}}, VAKOR_E_REPLY_LENGTH, true},
        ReplyEndCase{
            "length_field_300", "reply=length gap=400", {Chunk{0, kLength300}}, VAKOR_E_REPLY_LENGTH, true},
        ReplyEndCase{"gap_150_keeps_a_100_pause", "gap=150", {Chunk{0, kHead}, Chunk{100, kTail}}, VAKOR_OK},
        ReplyEndCase{
            "gap_20_splits_at_30", "gap=20", {Chunk{0, kHead}, Chunk{30, kTail}}, VAKOR_E_REPLY_LENGTH},
        ReplyEndCase{"mapped_no_options_keeps_30", "", {Chunk{0, kHead}, Chunk{30, kTail}}, VAKOR_OK},
        ReplyEndCase{
            "mapped_no_options_cuts_at_80", "", {Chunk{0, kHead}, Chunk{80, kTail}}, VAKOR_E_REPLY_LENGTH},
        ReplyEndCase{"unmapped_keeps_30", nullptr, {Chunk{0, kHead}, Chunk{30, kTail}}, VAKOR_OK},
        ReplyEndCase{
            "unmapped_cuts_at_80", nullptr, {Chunk{0, kHead}, Chunk{80, kTail}}, VAKOR_E_REPLY_LENGTH},
        ReplyEndCase{"unmapped_trailing_after_10",
                     nullptr,
                     {Chunk{0, kReply}, Chunk{10, {0x55, 0x55}}},
                     VAKOR_E_REPLY_LENGTH}),
    [](const auto& test) { return std::string(test.param.name); });

// Vakor_Receive knows no packet: on a reply=length port it still ends by the gap, which
// gap=MS sets for it too; the named parameters and the timeouts as read back are the
// library's own.
TEST_F(ReplyLength, AReceiveOnAReplyLengthPortEndsByTheGap) {
    open_port("reply=length gap=300");
    ASSERT_EQ(Vakor_Transmit(port_, kRequest.data(), static_cast<std::uint32_t>(kRequest.size())),
              static_cast<std::int32_t>(kRequest.size()));
    std::uint8_t buffer[64] = {};
    const auto start = Clock::now();
    EXPECT_EQ(Vakor_Receive(port_, buffer, sizeof buffer), static_cast<std::int32_t>(kReply.size()));
    EXPECT_GE(ms_since(start), 300.0) << "a receive waits for the quiet gap";
    EXPECT_EQ(Bytes(buffer, buffer + kReply.size()), kReply);
    char value[VAKOR_PARA_SIZE] = {};
    EXPECT_EQ(Vakor_GetSerialPortPara(port_, "Timeout", value), 0);
    EXPECT_STREQ(value, "2500");
}

}  // namespace
