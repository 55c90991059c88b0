// SPDX-License-Identifier: MIT
// Windows' RS-485 direction control on the fake platform: the device's DCB is read and given
// back with the driver's RTS toggle, every other field as the device had it.
#include <gtest/gtest.h>

#include <cstring>

#include "core_fixture.hpp"
#include "platform/serial/rts_toggle.hpp"

namespace vakor::fake {
namespace {

using RtsToggleTest = CoreTest;

// A DCB whose every field differs from its default, so that a field the toggle changed or
// dropped shows.
sys::DCB unusual_dcb() {
    sys::DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 57600;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = 1;
    dcb.fOutxDsrFlow = 1;
    dcb.fDtrControl = 2;  // DTR_CONTROL_HANDSHAKE
    dcb.fDsrSensitivity = 1;
    dcb.fTXContinueOnXoff = 1;
    dcb.fOutX = 1;
    dcb.fInX = 1;
    dcb.fErrorChar = 1;
    dcb.fNull = 1;
    dcb.fRtsControl = 1;  // RTS_CONTROL_ENABLE
    dcb.fAbortOnError = 1;
    dcb.XonLim = 100;
    dcb.XoffLim = 200;
    dcb.ByteSize = 7;
    dcb.Parity = 2;
    dcb.StopBits = 2;
    dcb.XonChar = 0x21;
    dcb.XoffChar = 0x23;
    dcb.ErrorChar = 0x3F;
    dcb.EofChar = 0x1A;
    dcb.EvtChar = 0x7E;
    return dcb;
}

TEST_F(RtsToggleTest, SetCommStateCarriesTheToggleAndNothingElseChanges) {
    const sys::HANDLE device = sys::CreateFileA("COM4", sys::GENERIC_READ | sys::GENERIC_WRITE, 0, nullptr,
                                                sys::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    const sys::DCB found = unusual_dcb();
    fake().line() = found;
    fake().forget_calls();

    ASSERT_TRUE(serial::set_rts_toggle(device));
    EXPECT_EQ(fake().ops(), (std::vector<Op>{Op::GetCommState, Op::SetCommState}));
    sys::DCB given = fake().first(Op::SetCommState)->dcb;
    EXPECT_EQ(given.fRtsControl, 3u) << "RTS_CONTROL_TOGGLE";
    given.fRtsControl = found.fRtsControl;
    EXPECT_EQ(std::memcmp(&given, &found, sizeof given), 0) << "a field other than fRtsControl changed";
    EXPECT_TRUE(sys::CloseHandle(device));
}

TEST_F(RtsToggleTest, AFailedReadOrSetEndsWithItsError) {
    const sys::HANDLE device = sys::CreateFileA("COM4", sys::GENERIC_READ | sys::GENERIC_WRITE, 0, nullptr,
                                                sys::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    fake().forget_calls();
    fake().script(Op::GetCommState, fails(31));
    EXPECT_FALSE(serial::set_rts_toggle(device));
    EXPECT_EQ(sys::GetLastError(), 31u);
    EXPECT_EQ(fake().ops(), (std::vector<Op>{Op::GetCommState})) << "nothing set on a DCB not read";

    fake().forget_calls();
    fake().script(Op::SetCommState, fails(87));
    EXPECT_FALSE(serial::set_rts_toggle(device));
    EXPECT_EQ(sys::GetLastError(), 87u);
    EXPECT_TRUE(sys::CloseHandle(device));
}

}  // namespace
}  // namespace vakor::fake
