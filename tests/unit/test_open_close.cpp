// SPDX-License-Identifier: MIT
// Opening and closing a port, step by step, on the fake platform.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VakorDLL.h"
#include "core_fixture.hpp"

namespace vakor::fake {
namespace {

// A name and whether it gets as far as the platform. Passing says nothing about the name being a
// sensible device: "COM1x" and "COM 7" pass, because the number is read as a leading integer and
// the rest of the text is not looked at.
struct NameCase {
    const char* name;
    bool passes;
};
// googletest prints a parameter through this operator. Streaming a null char pointer is undefined,
// and the table holds a null name, hence the substitute text.
inline std::ostream& operator<<(std::ostream& os, const NameCase& c) {
    return os << (c.name ? c.name : "(null)");
}

class PortNameCheck : public CoreTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PortNameCheck, FailingNamesTouchNoPlatformOperation) {
    const NameCase& c = GetParam();
    const std::int32_t result = Vakor_OpenSerialPort(c.name, 9600, 0, 0, 8);
    if (c.passes) {
        // Fatal on purpose: the next line dereferences the recorded call, which is not there if
        // the name was refused.
        ASSERT_EQ(fake().count(Op::CreateFileA), 1u);
        EXPECT_EQ(fake().first(Op::CreateFileA)->name, c.name);  // handed over unchanged
        ASSERT_GT(result, 0);
        EXPECT_EQ(Vakor_CloseSerialPort(result), 0);
    } else {
        EXPECT_EQ(result, VAKOR_E_PORT_NAME);
        EXPECT_TRUE(fake().calls().empty());
    }
}

// The number must lie in 1 to 256 and the prefix must be upper case. The two long numbers catch a
// parse that wraps at 32 bits: 4294967297 is 2^32 + 1 and would wrap to 1, and -4294967040 would
// wrap to 256, both inside the range, yet both must be refused.
INSTANTIATE_TEST_SUITE_P(Table, PortNameCheck,
                         ::testing::Values(NameCase{"COM0", false}, NameCase{"COM1", true},
                                           NameCase{"COM256", true}, NameCase{"COM257", false},
                                           NameCase{"com1", false}, NameCase{"Com1", false},
                                           NameCase{"COM1x", true}, NameCase{"COM 7", true},
                                           NameCase{"COM-3", false}, NameCase{"COM+7", true},
                                           NameCase{"COM", false}, NameCase{"CO", false}, NameCase{"", false},
                                           NameCase{"COM4294967297", false},
                                           NameCase{"COM-4294967040", false}, NameCase{"COM00012", true},
                                           NameCase{"XCOM1", false}, NameCase{nullptr, false}));

using OpenTest = CoreTest;

TEST_F(OpenTest, SuccessPathAppliesTheCallersSettingsAndTheReadTiming) {
    // A copy, taken before the open changes the fake's line; it is the base from which the
    // expected DCB is built below.
    const sys::DCB before = fake().line();
    const std::int32_t port = Vakor_OpenSerialPort("COM3", 115200, 1, 2, 6);
    ASSERT_GT(port, 0);

    // The order matters as well as the set: the settings are read before they are written, so that
    // fields the caller does not give keep the device's values.
    EXPECT_EQ(fake().ops(),
              (std::vector<Op>{Op::CreateFileA, Op::GetCommState, Op::SetCommState, Op::SetCommTimeouts}));
    const Call& open = *fake().first(Op::CreateFileA);
    EXPECT_EQ(open.name, "COM3");
    EXPECT_EQ(open.a, sys::GENERIC_READ | sys::GENERIC_WRITE);
    EXPECT_EQ(open.b, 0u);  // no sharing
    EXPECT_EQ(open.c, sys::OPEN_EXISTING);
    EXPECT_EQ(open.flags, sys::FILE_FLAG_OVERLAPPED | sys::FILE_FLAG_NO_BUFFERING);
    EXPECT_TRUE(open.null_pointers);

    // The DCB handed to SetCommState is the one read, but for the four line fields.
    sys::DCB expected = before;
    expected.BaudRate = 115200;
    expected.Parity = 1;
    expected.StopBits = 2;
    expected.ByteSize = 6;
    const sys::DCB& applied = fake().first(Op::SetCommState)->dcb;
    // Comparing the whole structure, not four fields, catches an open that builds a DCB from zero
    // or alters a flag on the way.
    EXPECT_EQ(0, std::memcmp(&applied, &expected, sizeof expected));
    for (const Call& c : fake().calls()) {
        if (c.op != Op::CreateFileA) {
            EXPECT_EQ(c.handle, open.handle) << op_name(c.op);
        }
    }

    // With both read total values at 0, no overall limit applies to a read on the platform's side;
    // a gap of 50 ms between two bytes ends it. That clock starts with the first byte, so the wait
    // for a reply to begin has to be bounded by the library itself.
    const sys::COMMTIMEOUTS& t = fake().first(Op::SetCommTimeouts)->timeouts;
    EXPECT_EQ(t.ReadIntervalTimeout, 50u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 0u);

    // The port number given to the caller is the platform handle in integer form, not an index
    // into a table.
    EXPECT_EQ(port, sys::handle_to_int(open.handle));
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
}

TEST_F(OpenTest, SettingsAreStoredUncheckedForThePlatformToJudge) {
    // All bits set in each argument: 32 for the baud rate and 8 for the others. A range check, a
    // clamp or a narrower type on the way would change at least one of them.
    const std::int32_t port = Vakor_OpenSerialPort("COM1", 0xFFFFFFFFu, 0xFF, 0xFF, 0xFF);
    ASSERT_GT(port, 0);
    const sys::DCB& applied = fake().first(Op::SetCommState)->dcb;
    EXPECT_EQ(applied.BaudRate, 0xFFFFFFFFu);
    EXPECT_EQ(applied.Parity, 0xFF);
    EXPECT_EQ(applied.StopBits, 0xFF);
    EXPECT_EQ(applied.ByteSize, 0xFF);
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
}

// One platform step made to fail: which one, with which error, what the caller must get, and the
// calls that must have been made by then.
struct StepFailure {
    Op op;
    DWORD error;
    std::int32_t result;
    std::vector<Op> calls;  // the whole sequence of platform calls, the close included
};
inline std::ostream& operator<<(std::ostream& os, const StepFailure& c) {
    return os << op_name(c.op) << "-error-" << c.error;
}

class OpenFailure : public CoreTest, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(OpenFailure, MapsTheErrorRightAwayThenClosesTheDevice) {
    const StepFailure& c = GetParam();
    // The outcome is scripted before the call and is used up by the next call of that operation;
    // the other steps succeed as usual.
    fake().script(c.op, fails(c.error));
    EXPECT_EQ(Vakor_OpenSerialPort("COM2", 9600, 0, 0, 8), c.result);
    EXPECT_EQ(fake().ops(), c.calls);
    // TearDown checks that no port is left open.
}

// From the first step after CreateFileA onwards a handle exists, so these lists end in
// CloseHandle. A failed CreateFileA has nothing to close, and its rows list that one call alone.
const std::vector<Op> kOpenThenFailGet{Op::CreateFileA, Op::GetCommState, Op::CloseHandle};
const std::vector<Op> kOpenThenFailSet{Op::CreateFileA, Op::GetCommState, Op::SetCommState, Op::CloseHandle};
const std::vector<Op> kOpenThenFailTimeouts{Op::CreateFileA, Op::GetCommState, Op::SetCommState,
                                            Op::SetCommTimeouts, Op::CloseHandle};

// Errors 2 and 5 from the open, 6 and 87 from later steps have library codes of their own; 31, 1
// and 50 have none and come back as the positive platform number.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailure,
    ::testing::Values(StepFailure{Op::CreateFileA, 2, VAKOR_E_PORT_UNAVAILABLE, {Op::CreateFileA}},
                      StepFailure{Op::CreateFileA, 5, VAKOR_E_PORT_UNAVAILABLE, {Op::CreateFileA}},
                      StepFailure{Op::CreateFileA, 31, 31, {Op::CreateFileA}},
                      StepFailure{Op::GetCommState, 6, VAKOR_E_INVALID_HANDLE, kOpenThenFailGet},
                      StepFailure{Op::GetCommState, 1, 1, kOpenThenFailGet},
                      StepFailure{Op::SetCommState, 87, VAKOR_E_INVALID_PARAMETER, kOpenThenFailSet},
                      StepFailure{Op::SetCommState, 50, 50, kOpenThenFailSet},
                      // The platform's own error, not the -1033 that the timeout step reports by itself.
                      StepFailure{Op::SetCommTimeouts, 31, 31, kOpenThenFailTimeouts},
                      StepFailure{Op::SetCommTimeouts, 87, VAKOR_E_INVALID_PARAMETER,
                                  kOpenThenFailTimeouts}));

TEST_F(OpenTest, ResultIsTheMappedErrorEvenWhenTheCloseAfterwardsFails) {
    fake().script(Op::SetCommState, fails(87));
    // The second error must not replace the first: if the last error were fetched after the close,
    // the result would be 31 instead of the code for 87.
    fake().script(Op::CloseHandle, fails(31));
    EXPECT_EQ(Vakor_OpenSerialPort("COM2", 9600, 7, 0, 8), VAKOR_E_INVALID_PARAMETER);
    fake().reset();  // the scripted close left the fake's handle behind on purpose
}

using CloseTest = CoreTest;

TEST_F(CloseTest, SucceedsOnceThenReportsAnInvalidHandle) {
    const std::int32_t port = Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8);
    ASSERT_GT(port, 0);
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
    EXPECT_EQ(Vakor_CloseSerialPort(port), VAKOR_E_INVALID_HANDLE);
    // The integer the caller holds turns back into the same handle that the platform was given.
    EXPECT_EQ(fake().last(Op::CloseHandle)->handle, sys::handle_from_int(port));
}

TEST_F(CloseTest, OtherPlatformErrorsPassThroughPositive) {
    const std::int32_t port = open_fake_port();
    fake().script(Op::CloseHandle, fails(1167));
    EXPECT_EQ(Vakor_CloseSerialPort(port), 1167);
    // The scripted failure was used up by the call above and left the device open, so this second
    // close is the one that releases it.
    close_fake_port(port);
}

}  // namespace
}  // namespace vakor::fake
