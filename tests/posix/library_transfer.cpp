// SPDX-License-Identifier: MIT
// Vakor_Transmit and Vakor_Receive on a pseudo-terminal: what arrives, and when a read ends.
#include <atomic>
#include <thread>

#include "library_fixture.hpp"

namespace vakor::test {
namespace {

using TransferTest = LibraryTest;

TEST_F(TransferTest, TransmitSendsEveryByteValueAndCountZeroSendsNothing) {
    // All 256 values include control bytes such as 0x03, 0x0D and 0x11, which a terminal not in
    // raw mode would act on or translate.
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(Vakor_Transmit(port_, all.data(), 0), 0);
    ASSERT_EQ(Vakor_Transmit(port_, all.data(), 256), 256);
    ASSERT_TRUE(device_->wait_received(256, 2s));
    // An exact match also shows that the call with count 0 put nothing on the line.
    EXPECT_EQ(device_->received(), all);
}

TEST_F(TransferTest, TransmitDiscardsInputThatWasAlreadyWaiting) {
    device_->queue(at_once({{0, {0xAA, 0xBB, 0xCC}}}));
    // The three bytes have to be waiting before the transmit, since its purge is what is being
    // tested.
    settle();
    device_->queue(sim::reply({0x11, 0x22}));
    const Bytes request = sim::make_packet({0x10});
    ASSERT_EQ(Vakor_Transmit(port_, request.data(), static_cast<std::uint32_t>(request.size())), 6);
    std::uint8_t buffer[16];
    // Two bytes, not five: the waiting 0xAA 0xBB 0xCC went with the transmit's purge.
    ASSERT_EQ(Vakor_Receive(port_, buffer, sizeof buffer), 2);
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0x11, 0x22}));
}

// A row sends 1 2, pauses, then sends 3 4. A pause of 25 ms is inside the 50 ms interval, so one
// receive returns 4 bytes; 80 ms exceeds it, so the first receive returns 2.
struct GapCase {
    const char* name;
    std::uint32_t pause_ms;
    int first_count;  // what the first receive returns of 2 + 2 bytes
};
std::ostream& operator<<(std::ostream& os, const GapCase& c) {
    return os << c.name;
}

class ReadGap : public LibraryTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(ReadGap, AQuietGapOfMoreThan50MsEndsTheRead) {
    device_->queue(at_once({{0, {1, 2}}, {GetParam().pause_ms, {3, 4}}}));
    std::uint8_t buffer[16] = {};
    const std::int32_t first = Vakor_Receive(port_, buffer, sizeof buffer);
    EXPECT_EQ(first, GetParam().first_count);
    if (first == 2) {
        // The rest stays on the line for the next receive.
        std::uint8_t rest[16] = {};
        EXPECT_EQ(Vakor_Receive(port_, rest, sizeof rest), 2);
        EXPECT_EQ(Bytes(rest, rest + 2), (Bytes{3, 4}));
    } else {
        EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{1, 2, 3, 4}));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReadGap,
                         ::testing::Values(GapCase{"pause_25ms_stays_in_one_read", 25, 4},
                                           GapCase{"pause_80ms_splits", 80, 2}));

TEST_F(TransferTest, NoFirstByteMeansNoGap) {
    // The interval runs only after a first byte: one that comes after 400 ms is still read.
    device_->queue(at_once({{400, {0x42}}}));
    std::uint8_t byte = 0;
    // The 400 ms wait is far longer than the 50 ms interval but within the default timeout of 2500
    // ms.
    EXPECT_EQ(Vakor_Receive(port_, &byte, 1), 1);
    EXPECT_EQ(byte, 0x42);
}

TEST_F(TransferTest, NothingArrivingEndsAtTheReceiveTimeout) {
    set_timeout("300");
    const double elapsed = timed_out_receive_ms();
    // The limit sits one millisecond under the timeout, which leaves room for rounding between
    // clocks.
    EXPECT_GE(elapsed, 299.0);
    EXPECT_LT(elapsed, 2000.0);
}

TEST_F(TransferTest, DefaultReceiveTimeoutIs2500Ms) {
    const double elapsed = timed_out_receive_ms();
    EXPECT_GE(elapsed, 2499.0);
    EXPECT_LT(elapsed, 5000.0);
}

TEST_F(TransferTest, ZeroTimeoutSucceedsOnlyWhenTheWholeCapacityIsWaiting) {
    set_timeout("0");
    std::uint8_t buffer[4];
    EXPECT_EQ(Vakor_Receive(port_, buffer, sizeof buffer), VAKOR_E_TIMEOUT);  // nothing there
    device_->queue(at_once({{0, {1, 2}}}));
    settle();
    EXPECT_EQ(Vakor_Receive(port_, buffer, sizeof buffer), VAKOR_E_TIMEOUT);  // only half there
    device_->queue(at_once({{0, {5, 6, 7, 8}}}));
    settle();
    // Had the timed-out receive left its bytes on the line, this one would return 1 2 5 6.
    ASSERT_EQ(Vakor_Receive(port_, buffer, sizeof buffer), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{5, 6, 7, 8}));  // the cancelled read took 1 2
}

TEST_F(TransferTest, CapacityBoundsTheReadAndTheRestWaits) {
    device_->queue(at_once({{0, {1, 2, 3, 4, 5, 6, 7, 8}}}));
    std::uint8_t buffer[8] = {};
    ASSERT_EQ(Vakor_Receive(port_, buffer, 5), 5);
    EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{1, 2, 3, 4, 5}));
    // The first receive ended because its 5 bytes were full. This one has room for 8 and gets 3,
    // so the quiet gap ends it.
    ASSERT_EQ(Vakor_Receive(port_, buffer, 8), 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{6, 7, 8}));
}

TEST_F(TransferTest, CapacityZeroReturnsAtOnce) {
    std::uint8_t byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(Vakor_Receive(port_, &byte, 0), 0);
    // Well under the 2500 ms default, so a receive that waited for a first byte would fail here.
    EXPECT_LT(ms_since(start), 1000.0);
}

TEST_F(TransferTest, MissingPointersAndClosedHandles) {
    std::uint8_t byte = 0;
    // The null pointers are tried while the port is open, so the codes come from the pointer and
    // not from a closed handle.
    EXPECT_EQ(Vakor_Receive(port_, nullptr, 1), VAKOR_E_PARAMETER);
    EXPECT_EQ(Vakor_Transmit(port_, nullptr, 1), VAKOR_E_SEND);
    ASSERT_EQ(Vakor_CloseSerialPort(port_), 0);
    // A receive passes the platform's error through positive; a transmit fails at its purge.
    EXPECT_EQ(Vakor_Receive(port_, &byte, 1), 6);
    EXPECT_EQ(Vakor_Transmit(port_, &byte, 1), VAKOR_E_PURGE_TX);
    // The test has closed the port itself, so port_ must not go on holding the old handle.
    port_ = 0;
}

TEST_F(TransferTest, AWaitingReceiveKeepsTheTimeoutItStartedWith) {
    set_timeout("1500");
    std::int32_t result = 0;
    double elapsed = 0;
    // Atomic because the main thread polls it while the receiver runs. result and elapsed can be
    // plain variables, as they are read only after the join.
    std::atomic<bool> started{false};
    std::thread receiver([&] {
        std::uint8_t buffer[4];
        started = true;
        const auto start = Clock::now();
        result = Vakor_Receive(port_, buffer, sizeof buffer);
        elapsed = ms_since(start);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(200ms);  // the receive is waiting by now
    set_timeout("100");  // applies to receives that start from now on
    receiver.join();
    EXPECT_EQ(result, VAKOR_E_TIMEOUT);
    // A receive that picked up the new 100 ms would have ended long before 1499 ms.
    EXPECT_GE(elapsed, 1499.0);
    // A receive started now uses the 100 ms, which shows that the change did take effect.
    EXPECT_LT(timed_out_receive_ms(), 1000.0);
}

}  // namespace
}  // namespace vakor::test
