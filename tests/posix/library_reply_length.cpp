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
#include "reply_ends.hpp"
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
const Bytes kReply = test::reply_to_0102();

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

// The table every mapped port runs (reply_ends.hpp), and an unmapped port's results for
// the same replies: by the 50 ms gap alone, what follows the reply included.
using test::ReplyEndCase;

std::vector<ReplyEndCase> pty_reply_end_cases() {
    std::vector<ReplyEndCase> cases = test::reply_end_cases();
    const Bytes head(kReply.begin(), kReply.begin() + 3), tail(kReply.begin() + 3, kReply.end());
    cases.push_back({"unmapped_keeps_30", nullptr, {Chunk{0, head}, Chunk{30, tail}}, VAKOR_OK});
    cases.push_back(
        {"unmapped_cuts_at_80", nullptr, {Chunk{0, head}, Chunk{80, tail}}, VAKOR_E_REPLY_LENGTH});
    cases.push_back({"unmapped_trailing_after_10",
                     nullptr,
                     {Chunk{0, kReply}, Chunk{10, {0x55, 0x55}}},
                     VAKOR_E_REPLY_LENGTH});
    return cases;
}

class ReplyEnds : public ReplyLength, public ::testing::WithParamInterface<ReplyEndCase> {};

TEST_P(ReplyEnds, AsTheMappingLinesOptionsSay) {
    const ReplyEndCase& c = GetParam();
    open_port(c.options);
    // Whatever came after a reply is dropped by the next transmit's purge.
    const auto settle = [&] { ASSERT_TRUE(device_->wait_idle(2s)); };
    test::play_reply_end(
        c,
        [&] {
            device_->queue(on_request(c.reply));
            Bytes reply;
            const auto start = Clock::now();
            const std::int32_t result = pass(&reply);
            return test::ReplyEndOutcome{result, reply, ms_since(start)};
        },
        settle);
    settle();
    ASSERT_FALSE(HasFatalFailure());
    Bytes reply;
    ASSERT_EQ(pass(&reply), VAKOR_OK);
    EXPECT_EQ(reply, kReply);
}

// A mapped port without options is named so beside the unmapped one.
INSTANTIATE_TEST_SUITE_P(Table, ReplyEnds, ::testing::ValuesIn(pty_reply_end_cases()), [](const auto& test) {
    const bool mapped_without_options = test.param.options != nullptr && *test.param.options == '\0';
    return std::string(mapped_without_options ? "mapped_" : "") + test.param.name;
});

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
