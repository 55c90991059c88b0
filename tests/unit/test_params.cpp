// SPDX-License-Identifier: MIT
// Named parameters: the frame text as pure functions, and get/set on the fake platform.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "VakorDLL.h"
#include "core_fixture.hpp"
#include "port/frame.hpp"
#include "transfer/transfer.hpp"

namespace vakor::fake {
namespace {

// The three numbers are compared only when ok is true; the refused rows carry zeros as filler.
struct ParseCase {
    const char* text;
    bool ok;
    std::uint8_t byte_size, parity, stop_bits;
};
std::ostream& operator<<(std::ostream& os, const ParseCase& c) {
    return os << '"' << c.text << '"';
}

class FrameParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FrameParsing, ReadsBitsLetterAndTheThirdCharacterOnly) {
    const ParseCase& c = GetParam();
    // The text in a buffer of exactly its size, so that a read past the NUL shows under ASan.
    const std::size_t size = std::strlen(c.text) + 1;
    std::unique_ptr<char[]> text(new char[size]);
    std::memcpy(text.get(), c.text, size);
    // A start value that no row expects, so a field left unset by a successful parse is noticed.
    Frame frame{0xAA, 0xAA, 0xAA};
    ASSERT_EQ(parse_frame(text.get(), &frame), c.ok);
    if (c.ok) {
        EXPECT_EQ(frame.byte_size, c.byte_size);
        EXPECT_EQ(frame.parity, c.parity);
        EXPECT_EQ(frame.stop_bits, c.stop_bits);
    } else {
        EXPECT_EQ(frame.byte_size, 0xAA) << "a refused text changes nothing";
    }
}

// Letters N, O, E, M, S in either case give parity 0 to 4. A third character '1' gives stop bits 0
// and '2' gives 2, so "8N1.5" comes out as one stop bit and the code 1 cannot be reached from
// text. The first character may be any digit, even 0 or 9, and "10N1" fails because its second
// character is no parity letter. The last text is written as two literals because a hex escape
// would otherwise swallow the '1' as a further digit.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameParsing,
    ::testing::Values(ParseCase{"8N1", true, 8, 0, 0}, ParseCase{"8n1", true, 8, 0, 0},
                      ParseCase{"8N1.5", true, 8, 0, 0},  // only the third character counts
                      ParseCase{"7E2", true, 7, 2, 2}, ParseCase{"7o2", true, 7, 1, 2},
                      ParseCase{"8M1", true, 8, 3, 0}, ParseCase{"6s2", true, 6, 4, 2},
                      ParseCase{"5N2xyz", true, 5, 0, 2}, ParseCase{"9N1", true, 9, 0, 0},
                      ParseCase{"0E1", true, 0, 2, 0}, ParseCase{"10N1", false, 0, 0, 0},
                      ParseCase{"8X1", false, 0, 0, 0}, ParseCase{"8N3", false, 0, 0, 0},
                      ParseCase{"8N0", false, 0, 0, 0}, ParseCase{"8N", false, 0, 0, 0},
                      ParseCase{"8", false, 0, 0, 0}, ParseCase{"", false, 0, 0, 0},
                      ParseCase{"8\xE9"
                                "1",
                                false, 0, 0, 0}));

struct FormatCase {
    Frame frame;
    const char* text;
};
std::ostream& operator<<(std::ostream& os, const FormatCase& c) {
    return os << c.text;
}

class FrameFormatting : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FrameFormatting, WritesBitsLetterAndStopBitsOrNothingOutOfRange) {
    // Larger than a frame text needs and painted with '#', so a missing terminator shows up as '#'
    // characters in the comparison.
    char out[16];
    std::memset(out, '#', sizeof out);
    format_frame(GetParam().frame, out);
    EXPECT_STREQ(out, GetParam().text);
    EXPECT_LE(std::strlen(out) + 1, kFrameTextSize);
}

// A code outside its table adds nothing instead of failing: parity 5 gives "81", stop bits 3 give
// "8N", and 255 in all three leaves just the number. Stop bits 1 print as "1.5", a text that
// parse_frame would read back as 0.
INSTANTIATE_TEST_SUITE_P(Table, FrameFormatting,
                         ::testing::Values(FormatCase{{8, 0, 0}, "8N1"}, FormatCase{{7, 1, 2}, "7O2"},
                                           FormatCase{{8, 2, 1}, "8E1.5"}, FormatCase{{6, 3, 0}, "6M1"},
                                           FormatCase{{5, 4, 2}, "5S2"}, FormatCase{{8, 5, 0}, "81"},
                                           FormatCase{{8, 0, 3}, "8N"}, FormatCase{{255, 255, 255}, "255"},
                                           FormatCase{{0, 4, 1}, "0S1.5"}));

TEST(DecimalFormatting, SignedThirtyTwoBitRange) {
    // INT_MIN is the hard row: its magnitude does not fit in a signed 32-bit integer, so negating
    // it first would overflow.
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "0"}, {2500, "2500"}, {-1, "-1"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    for (const auto& [value, text] : cases) {
        // Exactly enough for the longest text: "-2147483648" is 11 characters, plus the
        // terminator.
        char out[12];
        format_decimal(value, out);
        EXPECT_STREQ(out, text);
    }
}

// Opens one port for each test and paints the value buffer, so that a test can tell an unwritten
// buffer from one holding an empty string.
class ParameterTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        port_ = open_fake_port();
        std::memset(value_, '#', sizeof value_);
    }
    void TearDown() override {
        // The receive timeout belongs to the process, not to the port; without this a test that
        // sets it would change the result of later ones that expect 2500.
        set_receive_timeout(2500);
        // Has to come before the base class's TearDown, which checks that no port is left open.
        close_fake_port(port_);
        CoreTest::TearDown();
    }
    // Folds the result code into the text, so a failed read shows up in a string comparison with
    // its code instead of as stale buffer contents.
    std::string get(const char* name) {
        const std::int32_t r = Vakor_GetSerialPortPara(port_, name, value_);
        return r == 0 ? std::string(value_) : "error " + std::to_string(r);
    }
    // Looks at the whole buffer, including the four bytes beyond the size the interface asks for.
    bool value_untouched() const {
        for (char c : value_) {
            if (c != '#') return false;
        }
        return true;
    }
    std::int32_t port_ = 0;
    char value_[VAKOR_PARA_SIZE + 4];
};

TEST_F(ParameterTest, GetReadsTheSettingsForEveryName) {
    // line() gives access to the fake's live settings, so this changes what the next GetCommState
    // reports.
    fake().line().BaudRate = 0xFFFFFFFFu;  // shown as a signed 32-bit number
    EXPECT_EQ(get("Baud"), "-1");
    EXPECT_EQ(get("Frame"), "7E2");
    EXPECT_EQ(get("Timeout"), "2500");
    // Three names, three reads: even Timeout, which is not part of the line settings, goes through
    // GetCommState first.
    EXPECT_EQ(fake().count(Op::GetCommState), 3u);
    EXPECT_EQ(fake().count(Op::SetCommState), 0u);
}

// Names must match exactly: a different case, a trailing blank or an extra letter makes another
// name.
TEST_F(ParameterTest, GetRefusesUnknownNamesWithTheBufferUnwritten) {
    for (const char* name : {"baud", "BAUD", "Baud ", "", "Frames", "timeout", "Parity"}) {
        EXPECT_EQ(Vakor_GetSerialPortPara(port_, name, value_), VAKOR_E_PARAMETER) << name;
        EXPECT_TRUE(value_untouched()) << name;
    }
}

TEST_F(ParameterTest, MissingPointersComeFirst) {
    EXPECT_EQ(Vakor_GetSerialPortPara(port_, nullptr, value_), VAKOR_E_ARGUMENT);
    EXPECT_EQ(Vakor_GetSerialPortPara(port_, "Baud", nullptr), VAKOR_E_ARGUMENT);
    EXPECT_EQ(Vakor_SetSerialPortPara(port_, nullptr, "1"), VAKOR_E_ARGUMENT);
    EXPECT_EQ(Vakor_SetSerialPortPara(port_, "Baud", nullptr), VAKOR_E_ARGUMENT);
    EXPECT_EQ(Vakor_GetSerialPortPara(0, nullptr, nullptr), VAKOR_E_ARGUMENT);  // before the handle
    // The pointer checks come before any platform call, so bad pointers cost no traffic and hide a
    // bad handle, as port 0 above shows.
    EXPECT_EQ(fake().count(Op::GetCommState), 0u);
}

// The settings are read before the name is looked at, which is why "Nonsense" gives the handle
// error here and not VAKOR_E_PARAMETER.
TEST_F(ParameterTest, UnreadableSettingsGiveTheMappedErrorForEveryName) {
    for (const char* name : {"Baud", "Frame", "Timeout", "Nonsense"}) {
        // A number that belongs to no open port in the fake.
        EXPECT_EQ(Vakor_GetSerialPortPara(port_ + 1000, name, value_), VAKOR_E_INVALID_HANDLE) << name;
        EXPECT_EQ(Vakor_SetSerialPortPara(port_ + 1000, name, "8N1"), VAKOR_E_INVALID_HANDLE) << name;
        // Set again on each round, since a scripted outcome serves one call. It shows that an
        // error without a library code comes back unchanged from a valid port.
        fake().script(Op::GetCommState, fails(31));
        EXPECT_EQ(Vakor_GetSerialPortPara(port_, name, value_), 31) << name;
    }
    EXPECT_TRUE(value_untouched());
    EXPECT_EQ(receive_timeout(), 2500) << "a failed set of Timeout changes nothing";
}

// One set call and its effect. The baud rate and the three frame fields are the complete line
// settings expected afterwards, not just the changed ones, and are ignored when applies is false.
struct SetCase {
    const char* name;
    const char* value;
    std::int32_t result;
    bool applies;  // SetCommState is called with the settings below
    std::uint32_t baud;
    std::uint8_t byte_size, parity, stop_bits;
};
std::ostream& operator<<(std::ostream& os, const SetCase& c) {
    return os << c.name << "=" << c.value;
}

class SetParameter : public ParameterTest, public ::testing::WithParamInterface<SetCase> {};

// The line starts from the fake's defaults, so a Baud row must keep 7, 2, 2 and a Frame row must
// keep 19200. Baud text is read as a leading integer and cut to 32 bits: " +250000x" gives 250000,
// "-1" gives 0xFFFFFFFF, and 4294967297, which is 2^32 + 1, gives 1.
TEST_P(SetParameter, ChangesOnlyItsFieldsOrNothing) {
    const SetCase& c = GetParam();
    const sys::DCB before = fake().line();
    EXPECT_EQ(Vakor_SetSerialPortPara(port_, c.name, c.value), c.result);
    // Covers refusals and also Timeout, which succeeds without touching the line.
    if (!c.applies) {
        EXPECT_EQ(fake().count(Op::SetCommState), 0u);
        EXPECT_EQ(0, std::memcmp(&fake().line(), &before, sizeof before));
        return;
    }
    ASSERT_EQ(fake().count(Op::SetCommState), 1u);
    // Built from the settings before the call, so the byte comparison also proves that fields
    // outside the four named ones were passed back as read.
    sys::DCB expected = before;
    expected.BaudRate = c.baud;
    expected.ByteSize = c.byte_size;
    expected.Parity = c.parity;
    expected.StopBits = c.stop_bits;
    EXPECT_EQ(0, std::memcmp(&fake().first(Op::SetCommState)->dcb, &expected, sizeof expected));
}

// The fake's line starts at 19200 7E2.
INSTANTIATE_TEST_SUITE_P(Table, SetParameter,
                         ::testing::Values(SetCase{"Baud", "115200", 0, true, 115200, 7, 2, 2},
                                           SetCase{"Baud", " +250000x", 0, true, 250000, 7, 2, 2},
                                           SetCase{"Baud", "-1", 0, true, 0xFFFFFFFFu, 7, 2, 2},
                                           SetCase{"Baud", "4294967297", 0, true, 1, 7, 2, 2},
                                           SetCase{"Baud", "abc", 0, true, 0, 7, 2,
                                                   2},  // the platform judges 0
                                           SetCase{"Frame", "8n1", 0, true, 19200, 8, 0, 0},
                                           SetCase{"Frame", "8N1.5", 0, true, 19200, 8, 0, 0},
                                           SetCase{"Frame", "5S2", 0, true, 19200, 5, 4, 2},
                                           SetCase{"Frame", "10N1", VAKOR_E_PARAMETER, false, 0, 0, 0, 0},
                                           SetCase{"Frame", "8X1", VAKOR_E_PARAMETER, false, 0, 0, 0, 0},
                                           SetCase{"Frame", "8N3", VAKOR_E_PARAMETER, false, 0, 0, 0, 0},
                                           SetCase{"Frame", "8N", VAKOR_E_PARAMETER, false, 0, 0, 0, 0},
                                           SetCase{"frame", "8N1", VAKOR_E_PARAMETER, false, 0, 0, 0, 0},
                                           SetCase{"Speed", "9600", VAKOR_E_PARAMETER, false, 0, 0, 0, 0},
                                           SetCase{"Timeout", "100", 0, false, 0, 0, 0, 0}));

TEST_F(ParameterTest, RefusedSettingsGiveTheirOwnCodeNotTheMappedOne) {
    // The platform's refusal of new settings is reported as VAKOR_E_SETTINGS whatever its error
    // number, unlike a failure to read them, which is mapped.
    fake().script(Op::SetCommState, fails(87));  // would map to -1036
    EXPECT_EQ(Vakor_SetSerialPortPara(port_, "Baud", "9600"), VAKOR_E_SETTINGS);
    fake().script(Op::SetCommState, fails(6));  // would map to -1020
    EXPECT_EQ(Vakor_SetSerialPortPara(port_, "Frame", "8N1"), VAKOR_E_SETTINGS);
    // Neither refused call left a trace: the rate is still the fake's starting value.
    EXPECT_EQ(fake().line().BaudRate, 19200u);
}

TEST_F(ParameterTest, TimeoutKeepsTheLowSixteenBitsAndIsProcessWide) {
    // The number is read as for Baud and then cut to 16 bits: -1 becomes 65535, and 65537, which
    // is 65536 + 1, becomes 1. Text without a number gives 0, and that is accepted.
    const std::pair<const char*, const char*> cases[] = {{"-1", "65535"},    {"65537", "1"},   {"abc", "0"},
                                                         {"65535", "65535"}, {"  42ms", "42"}, {"0", "0"}};
    // Setting through one port and reading through a second one shows that the value is shared
    // between them.
    const std::int32_t other = open_fake_port();
    for (const auto& [set, got] : cases) {
        ASSERT_EQ(Vakor_SetSerialPortPara(port_, "Timeout", set), 0) << set;
        char text[VAKOR_PARA_SIZE];
        ASSERT_EQ(Vakor_GetSerialPortPara(other, "Timeout", text), 0);  // read through another port
        EXPECT_STREQ(text, got) << set;
    }
    close_fake_port(other);
    EXPECT_EQ(fake().count(Op::SetCommState), 0u) << "the line settings are read but not written";
}

}  // namespace
}  // namespace vakor::fake
