// SPDX-License-Identifier: MIT
// Named parameters on a pseudo-terminal: what the line takes and reports back.
#include <cstring>

#include "library_fixture.hpp"

namespace vakor::test {
namespace {

using ParamsTest = LibraryTest;

// One row of the table: the text handed to the set call and the text expected back. The two differ
// where the library rewrites a value, as "8n1" reads back as "8N1".
struct RoundTrip {
    const char* name;
    const char* set;
    const char* got;
};
// Lets GoogleTest print a row as Frame_8n1, say, instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const RoundTrip& c) {
    return os << c.name << "_" << c.set;
}

class ParamRoundTrip : public LibraryTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(ParamRoundTrip, ReadsBackWhatWasSet) {
    // A refused set stops the test here, since the read-back would then only show the earlier
    // value.
    ASSERT_EQ(Vakor_SetSerialPortPara(port_, GetParam().name, GetParam().set), 0);
    EXPECT_EQ(get(GetParam().name), GetParam().got);
}

// The Timeout rows behave as a number reduced to 16 bits: -1 reads back as 65535 and 65537 as
// 65537 - 65536 = 1. Text that is no number gives 0 and is still accepted, unlike "abc" for Baud
// in the next test.
INSTANTIATE_TEST_SUITE_P(
    Table, ParamRoundTrip,
    ::testing::Values(RoundTrip{"Frame", "8n1", "8N1"}, RoundTrip{"Frame", "8N1.5", "8N1"},
                      RoundTrip{"Frame", "7E2", "7E2"}, RoundTrip{"Frame", "6o1", "6O1"},
                      RoundTrip{"Baud", "19200", "19200"}, RoundTrip{"Baud", "250000", "250000"},
                      RoundTrip{"Timeout", "-1", "65535"}, RoundTrip{"Timeout", "65537", "1"},
                      RoundTrip{"Timeout", "abc", "0"}));

TEST_F(ParamsTest, RefusedSettingsChangeNothing) {
    // Sets a frame of the test's own, so the last check can tell it from one that a refused value
    // left behind.
    ASSERT_EQ(Vakor_SetSerialPortPara(port_, "Frame", "7E2"), 0);
    // The first element spells out std::pair because the braced ones after it take their type from
    // it.
    for (const auto& [name, value] : {std::pair{"Baud", "abc"}, {"Frame", "9N1"}, {"Frame", "0E1"}}) {
        EXPECT_EQ(Vakor_SetSerialPortPara(port_, name, value), VAKOR_E_SETTINGS) << name << "=" << value;
    }
    // An unknown parity letter has its own code; the bad data bits above (9 and 0) give
    // VAKOR_E_SETTINGS.
    EXPECT_EQ(Vakor_SetSerialPortPara(port_, "Frame", "8X1"), VAKOR_E_PARAMETER);
    EXPECT_EQ(get("Baud"), "115200");
    EXPECT_EQ(get("Frame"), "7E2");
}

TEST_F(ParamsTest, TimeoutIsProcessWideAndOutlivesThePort) {
    EXPECT_EQ(get("Timeout"), "2500") << "as the library is loaded";
    set_timeout("300");
    ASSERT_EQ(Vakor_CloseSerialPort(port_), 0);
    port_ = Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8);
    ASSERT_GT(port_, 0);
    EXPECT_EQ(get("Timeout"), "300");

    // Set through one port, it governs a receive on another.
    sim::Device second(dir_, "COM2");
    const std::int32_t port2 = Vakor_OpenSerialPort("COM2", 9600, 0, 0, 8);
    ASSERT_GT(port2, 0);
    const double elapsed = timed_out_receive_ms(port2);
    EXPECT_GE(elapsed, 299.0);
    // The upper limit lies below the default of 2500 ms, so a second port that ignored the 300 set
    // through the first would fail here.
    EXPECT_LT(elapsed, 2000.0);
    EXPECT_EQ(Vakor_CloseSerialPort(port2), 0);
}

TEST_F(ParamsTest, UnknownNamesAndClosedHandles) {
    char value[VAKOR_PARA_SIZE + 4];
    // The fill shows whether a refused get writes to the caller's buffer. "baud" is among the
    // names because they are case-sensitive.
    std::memset(value, '#', sizeof value);
    for (const char* name : {"baud", "Parity", ""}) {
        EXPECT_EQ(Vakor_GetSerialPortPara(port_, name, value), VAKOR_E_PARAMETER) << name;
        EXPECT_EQ(Vakor_SetSerialPortPara(port_, name, "1"), VAKOR_E_PARAMETER) << name;
    }
    EXPECT_EQ(value[0], '#');
    ASSERT_EQ(Vakor_CloseSerialPort(port_), 0);
    // Timeout belongs to the process, yet reading it still takes an open handle.
    EXPECT_EQ(Vakor_GetSerialPortPara(port_, "Timeout", value), VAKOR_E_INVALID_HANDLE);
    EXPECT_EQ(Vakor_SetSerialPortPara(port_, "Baud", "9600"), VAKOR_E_INVALID_HANDLE);
    port_ = 0;
}

}  // namespace
}  // namespace vakor::test
