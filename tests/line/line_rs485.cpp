// SPDX-License-Identifier: MIT
// The driver's own RS-485 direction control, at the layer (platform/posix/rs485.hpp): set,
// read back and put back as found on a driver that has it (the PL011), refused on every
// other (ENOTTY: the 8250, ftdi_sio, cdc-acm, a pty), and, where the rig traces the chip,
// RTS switched around the bytes of a transmit.
#include <fcntl.h>
#include <linux/serial.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "line_fixture.hpp"
#include "platform/posix/rs485.hpp"
#include "rig.hpp"
#include "sim/line.hpp"

namespace vakor::line {
namespace {

using posix::Rs485Mode;
using posix::Rs485Outcome;
using posix::Rs485State;

// The library's end opened directly (COM1 in the fixture's directory), raw, at 9600 8N1:
// the layer's calls on a descriptor, as the open will make them.
class Rs485Line : public LineTest {
protected:
    void SetUp() override {
        LineTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        if (ends().driver == "rfc2217") GTEST_SKIP() << "a network port: RS-485 is the device server's own";
        fd_ = ::open((dir_ + "/COM1").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd_, 0) << "open " << dir_ << "/COM1";
        ASSERT_TRUE(sim::make_raw(fd_));
        termios t{};
        ASSERT_EQ(tcgetattr(fd_, &t), 0);
        cfsetspeed(&t, B9600);
        ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
        LineTest::TearDown();
    }
    int fd_ = -1;
};

struct ModeCase {
    const char* name;
    Rs485Mode mode;
};

class Rs485Modes : public Rs485Line, public ::testing::WithParamInterface<ModeCase> {};

// Each option is taken and read back as asked, and the state found comes back at the end.
TEST_P(Rs485Modes, TakenReadBackAndPutBackAsFound) {
    if (!driver().rs485_mode) GTEST_SKIP() << driver().name << " has no RS-485 mode";
    const Rs485Mode& mode = GetParam().mode;
    Rs485State before;
    ASSERT_TRUE(posix::get_rs485(fd_, &before));
    posix::Rs485Found found;
    ASSERT_EQ(posix::set_rs485(fd_, mode, &found), Rs485Outcome::Set);
    Rs485State now;
    ASSERT_TRUE(posix::get_rs485(fd_, &now));
    const std::uint32_t expected = SER_RS485_ENABLED |
                                   (mode.rts_on_send ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND) |
                                   (mode.rx_during_tx ? SER_RS485_RX_DURING_TX : 0u);
    const std::uint32_t compared = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND |
                                   SER_RS485_RX_DURING_TX;
    EXPECT_EQ(now.flags & compared, expected);
    EXPECT_EQ(now.delay_before_ms, mode.delay_before_ms);
    EXPECT_EQ(now.delay_after_ms, mode.delay_after_ms);
    // The bytes still go out.
    const Bytes sent = {0x01, 0x02, 0x03};
    ASSERT_EQ(::write(fd_, sent.data(), sent.size()), 3);
    EXPECT_TRUE(far().wait_received(sent.size(), 5s)) << far().received().size() << " bytes arrived";

    ASSERT_TRUE(posix::put_back_rs485(fd_, found));
    Rs485State after;
    ASSERT_TRUE(posix::get_rs485(fd_, &after));
    EXPECT_EQ(after.flags, before.flags);
    EXPECT_EQ(after.delay_before_ms, before.delay_before_ms);
    EXPECT_EQ(after.delay_after_ms, before.delay_after_ms);
}

INSTANTIATE_TEST_SUITE_P(Options, Rs485Modes,
                         ::testing::Values(ModeCase{"RtsOnSend", {true, 0, 0, false}},
                                           ModeCase{"RtsAfterSend", {false, 0, 0, false}},
                                           ModeCase{"Delays5And10", {true, 5, 10, false}},
                                           ModeCase{"LongestDelays", {true, 100, 100, false}},
                                           ModeCase{"RxDuringTx", {false, 0, 0, true}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A driver without the mode: refused (ERROR_INVALID_PARAMETER, which the open turns into
// -1036), and nothing of the driver changed.
TEST_F(Rs485Line, DriverWithoutTheModeRefuses) {
    if (driver().rs485_mode) GTEST_SKIP() << driver().name << " has an RS-485 mode";
    if (std::string(driver().name) == "other") GTEST_SKIP() << "a driver without an entry may have the mode";
    Rs485State before;
    const bool had_state = posix::get_rs485(fd_, &before);  // an 8250 reports flags 0
    posix::Rs485Found found;
    sys::SetLastError(0);
    EXPECT_EQ(posix::set_rs485(fd_, Rs485Mode{}, &found), Rs485Outcome::NoMode);
    EXPECT_EQ(sys::GetLastError(), static_cast<sys::DWORD>(sys::ERROR_INVALID_PARAMETER));
    Rs485State after;
    EXPECT_EQ(posix::get_rs485(fd_, &after), had_state);
    if (had_state) {
        EXPECT_EQ(after.flags, before.flags);
    }
}

// A delay above the kernel's 100 ms is refused before the driver is asked.
TEST_F(Rs485Line, DelayAboveOneHundredMsIsRefusedUnasked) {
    posix::Rs485Found found;
    EXPECT_EQ(posix::set_rs485(fd_, Rs485Mode{true, 101, 0, false}, &found), Rs485Outcome::BadOption);
    EXPECT_EQ(posix::set_rs485(fd_, Rs485Mode{true, 0, 101, false}, &found), Rs485Outcome::BadOption);
    EXPECT_EQ(sys::GetLastError(), static_cast<sys::DWORD>(sys::ERROR_INVALID_PARAMETER));
    Rs485State now;
    if (posix::get_rs485(fd_, &now)) {
        EXPECT_EQ(now.flags & SER_RS485_ENABLED, 0u);
    }
}

// In the chip's trace: RTS goes to its sending level before the first data byte, every byte
// is written, and RTS goes back to its idle level after the last one, in that order; the
// sending level is the driver's polarity for the flag.
TEST_F(Rs485Line, TraceShowsRtsSwitchedAroundTheBytes) {
    if (!driver().rs485_mode || driver().rs485_in_trace == nullptr || !Rig::instance().available())
        GTEST_SKIP() << "the rig traces no RS-485 transmit of " << driver().name;
    std::size_t received = 0;
    for (const bool on_send : {true, false}) {
        SCOPED_TRACE(on_send ? "RTS on send" : "RTS after send");
        posix::Rs485Found found;
        ASSERT_EQ(posix::set_rs485(fd_, Rs485Mode{on_send, 5, 10, false}, &found), Rs485Outcome::Set);
        const char sending = (on_send == driver().on_send_clears_rts_bit) ? '0' : '1';
        const char idle = sending == '0' ? '1' : '0';
        const int mark = Rig::instance().mark();
        const Bytes sent = {0x55, 0xAA, 0x0F, 0xF0};
        ASSERT_EQ(::write(fd_, sent.data(), sent.size()), 4);
        ASSERT_EQ(tcdrain(fd_), 0);
        received += sent.size();
        ASSERT_TRUE(far().wait_received(received, 5s));
        usleep(50'000);  // the delay after the last byte, and the RTS write that ends it
        std::string events;
        for (const std::string& line : Rig::instance().trace_since(mark)) {
            const char e = driver().rs485_in_trace(line);
            if (e != 0) events += e;
        }
        const auto first = events.find('D');
        const auto last = events.rfind('D');
        ASSERT_NE(first, std::string::npos) << events;
        EXPECT_EQ(std::count(events.begin(), events.end(), 'D'), 4) << events;
        const auto switched = events.find_last_not_of('D', first);  // the last RTS write before
        ASSERT_NE(switched, std::string::npos) << "no RTS write before the first byte: " << events;
        EXPECT_EQ(events[switched], sending) << events;
        const auto back = events.find_first_not_of('D', last);
        ASSERT_NE(back, std::string::npos) << "no RTS write after the last byte: " << events;
        EXPECT_EQ(events[back], idle) << events;
        EXPECT_EQ(events.find_first_not_of('D', first), back) << "RTS written between the bytes: " << events;
        ASSERT_TRUE(posix::put_back_rs485(fd_, found));
    }
}

}  // namespace
}  // namespace vakor::line
