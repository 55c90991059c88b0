// SPDX-License-Identifier: MIT
// The POSIX layer through platform.hpp: handle kinds, timeouts kept per handle, the
// per-thread last error, settings on the layer itself.
#include <thread>

#include "pty_fixture.hpp"

namespace vakor::test {
namespace {

using namespace sys;

class LayerHandles : public PtyTest {};

TEST_F(LayerHandles, PortHandlesStartAt0x10000AndFitTheInterface) {
    HANDLE port = open_layer_port();
    // The upper bound keeps the handle a positive 32-bit integer, which the round trip through
    // handle_to_int and handle_from_int relies on.
    const auto value = reinterpret_cast<std::uintptr_t>(port);
    EXPECT_GE(value, 0x10000u);
    EXPECT_LE(value, 0x7FFFFFFFu);
    EXPECT_EQ(handle_from_int(handle_to_int(port)), port);
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(LayerHandles, WrongKindUnknownAndClosedHandlesAreInvalid) {
    HANDLE port = open_layer_port();
    HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
    ASSERT_NE(event, nullptr);
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    // Covers a live handle of the wrong kind, small values, the invalid marker and a number in the
    // port range that was not handed out.
    for (HANDLE h :
         {event, handle_from_int(0), handle_from_int(1), INVALID_HANDLE_VALUE, handle_from_int(0x12345)}) {
        // Cleared before each call, so the code checked afterwards comes from that call and not
        // from the one before.
        SetLastError(0);
        EXPECT_FALSE(GetCommState(h, &dcb));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(SetCommTimeouts(h, &timeouts));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(PurgeComm(h, PURGE_RXCLEAR));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(port, 0), WAIT_FAILED);  // a port is not an event here
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(event));
    // A second close fails instead of touching the freed slot.
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(port));
    SetLastError(0);
    EXPECT_FALSE(GetCommState(port, &dcb));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(LayerHandles, TimeoutsAreKeptPerHandle) {
    Pty other;
    dir_.link("COM2", other.slave_path());
    HANDLE a = open_layer_port(50);
    HANDLE b = CreateFileA("COM2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    // Five different values, so that two fields swapped while storing or reading would show.
    COMMTIMEOUTS set_b{7, 8, 9, 10, 11};
    EXPECT_TRUE(SetCommTimeouts(b, &set_b));
    COMMTIMEOUTS got{};
    EXPECT_TRUE(GetCommTimeouts(a, &got));
    // Read after `b` was set: with timeouts shared between handles this would be 7.
    EXPECT_EQ(got.ReadIntervalTimeout, 50u);
    EXPECT_EQ(got.ReadTotalTimeoutConstant, 0u);
    EXPECT_TRUE(GetCommTimeouts(b, &got));
    EXPECT_EQ(got.ReadIntervalTimeout, 7u);
    EXPECT_EQ(got.ReadTotalTimeoutMultiplier, 8u);
    EXPECT_EQ(got.ReadTotalTimeoutConstant, 9u);
    EXPECT_EQ(got.WriteTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(got.WriteTotalTimeoutConstant, 11u);
    // An interval, multiplier and constant all at MAXDWORD are refused with
    // ERROR_INVALID_PARAMETER.
    COMMTIMEOUTS meaningless{MAXDWORD, MAXDWORD, MAXDWORD, 0, 0};
    EXPECT_FALSE(SetCommTimeouts(b, &meaningless));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_TRUE(CloseHandle(b));
}

TEST_F(LayerHandles, RefusedSettingChangesNothing) {
    HANDLE port = open_layer_port();
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    dcb.BaudRate = 57600;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    dcb.StopBits = TWOSTOPBITS;
    ASSERT_TRUE(SetCommState(port, &dcb));
    DCB bad = dcb;
    bad.ByteSize = 5;  // two stop bits with five data bits: refused, as Windows refuses it
    // Changed together with the refused byte size, so a layer that applied fields one by one
    // before failing would leave 1200 behind.
    bad.BaudRate = 1200;
    EXPECT_FALSE(SetCommState(port, &bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DCB now{};
    ASSERT_TRUE(GetCommState(port, &now));
    EXPECT_EQ(now.BaudRate, 57600u);
    EXPECT_EQ(now.ByteSize, 7);
    EXPECT_EQ(now.Parity, EVENPARITY);
    EXPECT_EQ(now.StopBits, TWOSTOPBITS);
    // Looks at the terminal itself, since GetCommState alone could be answering from a stored
    // copy.
    EXPECT_EQ(pty_.termios().c_ospeed, 57600u);
    EXPECT_TRUE(CloseHandle(port));
}

TEST(LayerErrors, LastErrorIsPerThread) {
    SetLastError(1234);
    DWORD seen_there = 0;
    std::thread other([&] {
        seen_there = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
    });
    // The join must come before `seen_there` is read; it also ensures that the other thread has
    // set its own error by the time this thread's is checked.
    other.join();
    // A new thread starts with 0 and does not inherit the 1234 of the thread that created it.
    EXPECT_EQ(seen_there, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(LayerEvents, EventsArePooledAndReused) {
    HANDLE first = CreateEventA(nullptr, 1, 0, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);  // not signalled, nothing to signal it
    EXPECT_TRUE(CloseHandle(first));
    // Created signalled, unlike the first: the reused slot must take the new initial state and
    // keep nothing of the old event.
    HANDLE second = CreateEventA(nullptr, 1, 1, nullptr);
    EXPECT_EQ(second, first);  // the pool gives the slot again
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(second));
    // A 32-bit value from the library's interface never names an event.
    if (sizeof(void*) > 4) {
        EXPECT_GT(reinterpret_cast<std::uintptr_t>(first), 0xFFFFFFFFu);
    }
}

// Only the thread that created an event closes it (where pointers are 32 bits any handle
// value is a port number a caller can pass): another thread's close is refused and leaves
// the event as it was.
TEST(LayerEvents, OnlyTheCreatingThreadClosesAnEvent) {
    HANDLE event = CreateEventA(nullptr, 1, 1, nullptr);
    ASSERT_NE(event, nullptr);
    BOOL closed_there = 1;
    DWORD error_there = 0;
    std::thread other([&] {
        closed_there = CloseHandle(event);
        error_there = GetLastError();
    });
    other.join();
    EXPECT_FALSE(closed_there);
    EXPECT_EQ(error_there, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // still live, still signalled
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_FALSE(CloseHandle(event));
}

}  // namespace
}  // namespace vakor::test
