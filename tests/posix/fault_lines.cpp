// SPDX-License-Identifier: MIT
// Lines that misbehave: the far end closing in the middle of a transfer, a device that
// floods without a pause, a device that stops reading while the library writes.
#include <thread>

#include "fault_fixture.hpp"
#include "transfer/transfer.hpp"

namespace vakor::test {
namespace {

constexpr std::int32_t kDeviceNotConnected = 1167;  // passed through by a receive as a positive value

// What the library is doing when the device hangs up, and what the device does first.
struct HangUpCase {
    const char* name;
    std::function<std::int32_t(std::int32_t port)> call;
    std::function<void(BareLine&)> device;  // returns when it is time to hang up
    std::int32_t expected;
};
std::ostream& operator<<(std::ostream& os, const HangUpCase& c) {
    return os << c.name;
}

class HangUp : public FaultTest, public ::testing::WithParamInterface<HangUpCase> {};

TEST_P(HangUp, EndsTheCallPromptlyWithAnErrorAndThePortStillCloses) {
    const HangUpCase& c = GetParam();
    BareLine line(dir_, "COM1");
    // 9600 baud: a write left to its bound would wait for minutes.
    const std::int32_t port = Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8);
    ASSERT_GT(port, 0);

    Clock::time_point hung_up{};
    std::thread device([&] {
        c.device(line);
        hung_up = Clock::now();
        line.hang_up();
    });
    const auto start = Clock::now();
    const std::int32_t result = c.call(port);
    const auto end = Clock::now();
    device.join();

    EXPECT_EQ(result, c.expected);
    EXPECT_LT(ms_since(start), 2000.0) << "the receive timeout is 2500 ms";
    EXPECT_LT(ms_between(hung_up, end), 1000.0) << "the call must end soon after the line went away";
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HangUp,
    ::testing::Values(
        // The device reads nothing: the write fills the pty's buffer and waits.
        HangUpCase{"Transmit",
                   [](std::int32_t port) {
                       static const Bytes data(1 << 20, 0x55);
                       return Vakor_Transmit(port, data.data(), static_cast<std::uint32_t>(data.size()));
                   },
                   [](BareLine& line) {
                       const auto give_up = Clock::now() + 2s;
                       while (line.unread() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
                       std::this_thread::sleep_for(200ms);  // the write is waiting for room now
                   },
                   VAKOR_E_TRANSFER},
        HangUpCase{"Receive",
                   [](std::int32_t port) {
                       std::uint8_t buffer[255];
                       return Vakor_Receive(port, buffer, sizeof buffer);
                   },
                   [](BareLine&) { std::this_thread::sleep_for(200ms); }, kDeviceNotConnected},
        // The device takes the request, sends the first four bytes of a reply and goes away.
        HangUpCase{"PassThroughInTheMiddleOfTheReply",
                   [](std::int32_t port) {
                       std::int32_t length = 4;
                       std::uint8_t reply[VAKOR_REPLY_SIZE];
                       return Vakor_PassThroughCmd(port, &length, "0102", reply);
                   },
                   [](BareLine& line) {
                       EXPECT_EQ(line.read_bytes(8, 2s).size(), 8u);
                       line.write_bytes({0x01, 0x09, 0x00, 0x10});
                       std::this_thread::sleep_for(20ms);
                   },
                   VAKOR_E_NO_REPLY}),
    [](const ::testing::TestParamInfo<HangUpCase>& param) { return std::string(param.param.name); });

TEST_F(FaultTest, FloodingDeviceFillsTheReceiveAndFailsTheLengthCheckInTime) {
    BareLine line(dir_, "COM1");
    const std::int32_t port = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
    ASSERT_GT(port, 0);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const Bytes bytes(4096, 0x55);
        while (!stop.load()) {
            if (write(line.master(), bytes.data(), bytes.size()) < 0) {
                pollfd p{line.master(), POLLOUT, 0};
                poll(&p, 1, 5);
            }
            // It reads what it is sent too (without waiting), so that nothing holds up the library.
            std::uint8_t sink[4096];
            while (read(line.master(), sink, sizeof sink) > 0) {
            }
        }
    });

    std::vector<std::uint8_t> buffer(4096);
    auto start = Clock::now();
    EXPECT_EQ(Vakor_Receive(port, buffer.data(), 4096), 4096) << "a receive ends at its capacity";
    EXPECT_LT(ms_since(start), 1000.0);
    EXPECT_EQ(buffer[0], 0x55);
    EXPECT_EQ(buffer[4095], 0x55);

    std::int32_t length = 4;
    std::vector<std::uint8_t> reply(VAKOR_REPLY_SIZE, 0xCC);
    start = Clock::now();
    // 255 bytes arrive at once and their length field says 0x5555.
    EXPECT_EQ(Vakor_PassThroughCmd(port, &length, "0102", reply.data()), VAKOR_E_REPLY_LENGTH);
    EXPECT_LT(ms_since(start), 2500.0) << "within the receive timeout";
    EXPECT_EQ(length, 4);
    EXPECT_EQ(reply, std::vector<std::uint8_t>(VAKOR_REPLY_SIZE, 0xCC));

    stop = true;
    flood.join();
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
}

TEST_F(FaultTest, DeviceThatStopsReadingEndsTheTransmitAtItsBound) {
    BareLine line(dir_, "COM1");
    constexpr std::uint32_t kBaud = 4000000;
    const std::int32_t port = Vakor_OpenSerialPort("COM1", kBaud, 0, 0, 8);
    ASSERT_GT(port, 0);
    // A pty takes about 16 KiB that nobody reads, then its writer waits for room.
    const Bytes data(64 * 1024, 0x33);
    const double bound = write_bound_ms(kBaud, 8, 0, 0, static_cast<std::uint32_t>(data.size()));

    const auto start = Clock::now();
    EXPECT_EQ(Vakor_Transmit(port, data.data(), static_cast<std::uint32_t>(data.size())), VAKOR_E_TIMEOUT);
    const double elapsed = ms_since(start);
    // What the pty took before its writer had to wait, now read by the device.
    const std::size_t taken = line.drain();
    EXPECT_GE(elapsed, bound - 5.0) << "the write was given up before its bound";
    EXPECT_LT(elapsed, bound + 1500.0) << "bound " << bound << " ms";
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, data.size()) << "the write was never held up";
    RecordProperty("bound_ms", static_cast<int>(bound));
    RecordProperty("elapsed_ms", static_cast<int>(elapsed));
    RecordProperty("bytes_taken_by_the_pty", static_cast<int>(taken));

    // The device reads again: the port is still usable, and the next transmit starts clean.
    const Bytes next{0x01, 0x06, 0x00, 0x10, 0x17, 0xE8};
    EXPECT_EQ(Vakor_Transmit(port, next.data(), static_cast<std::uint32_t>(next.size())), 6);
    Bytes got = line.read_bytes(64 * 1024, 300ms);
    ASSERT_GE(got.size(), next.size());
    EXPECT_EQ(Bytes(got.end() - 6, got.end()), next);
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
}

}  // namespace
}  // namespace vakor::test
