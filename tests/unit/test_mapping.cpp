// SPDX-License-Identifier: MIT
// The port mapping: one line's fields, the reader's line rules, and where the file is found.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/mapped/mapping.hpp"

namespace {

using vakor::mapped::LineKind;
using vakor::mapped::Lookup;
using vakor::mapped::Mapping;
using vakor::mapped::MappingLine;
using vakor::mapped::Scheme;

// One line of the table; the line's name and problem point into `text`, which outlives it.
MappingLine parse(const char* text) {
    return vakor::mapped::parse_mapping_line(text, std::strlen(text));
}

// The line is malformed and its problem's words hold `part` (the words `vakor ports
// --check` prints).
::testing::AssertionResult malformed_for(const MappingLine& line, const char* part) {
    if (line.kind != LineKind::Malformed) return ::testing::AssertionFailure() << "the line is not malformed";
    if (line.problem == nullptr) return ::testing::AssertionFailure() << "a malformed line without a problem";
    if (std::string(line.problem).find(part) == std::string::npos)
        return ::testing::AssertionFailure()
               << "the problem \"" << line.problem << "\" lacks \"" << part << "\"";
    return ::testing::AssertionSuccess();
}

// One mapping line and what parsing it must give. The defaults are what an entry without settings
// gets, 9600 baud with 8 data bits, no parity and one stop bit, so short rows check them too.
// Parity counts N, O, E, M, S as 0 to 4, and stop is 0, 1 or 2 for 1, 1.5 or 2 stop bits.
struct LineCase {
    const char* text;
    LineKind kind;
    const char* name;  // the name the line claims (malformed lines too)
    Scheme scheme = Scheme::Rfc2217;
    const char* host = "";
    unsigned port = 0;
    unsigned baud = 9600;
    unsigned size = 8, parity = 0, stop = 0;
};
std::ostream& operator<<(std::ostream& os, const LineCase& c) {
    return os << '"' << c.text << '"';
}

class MappingLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(MappingLines, ParseIntoTheirFieldsOrAreMalformed) {
    const LineCase& c = GetParam();
    const MappingLine line = parse(c.text);
    ASSERT_EQ(line.kind, c.kind) << (line.problem != nullptr ? line.problem : "");
    EXPECT_EQ(std::string(line.name == nullptr ? "" : std::string(line.name, line.name_length)), c.name);
    if (c.kind == LineKind::Malformed) {
        EXPECT_NE(line.problem, nullptr);
        return;
    }
    if (c.kind != LineKind::Entry) return;
    const Mapping& m = line.mapping;
    EXPECT_EQ(m.scheme, c.scheme);
    EXPECT_STREQ(m.host, c.host);
    EXPECT_EQ(m.port, c.port);
    EXPECT_EQ(m.baud, c.baud);
    EXPECT_EQ(m.size, c.size);
    EXPECT_EQ(m.parity, c.parity);
    EXPECT_EQ(m.stop, c.stop);
}

constexpr auto E = LineKind::Entry;
constexpr auto M = LineKind::Malformed;
constexpr auto B = LineKind::Blank;
constexpr auto R = Scheme::Rfc2217;
constexpr auto T = Scheme::RawTcp;

INSTANTIATE_TEST_SUITE_P(
    Table, MappingLines,
    ::testing::Values(
        // Entries: the three forms of host, both schemes, settings on tcp:// lines.
        LineCase{"COM5 rfc2217://192.0.2.7:4001", E, "COM5", R, "192.0.2.7", 4001},
        LineCase{"COM6 tcp://[2001:db8::7]:4002 9600 8N1", E, "COM6", T, "2001:db8::7", 4002},
        LineCase{"COM7 rfc2217://door-2:4001", E, "COM7", R, "door-2", 4001},
        LineCase{"COM8 tcp://192.0.2.9:1", E, "COM8", T, "192.0.2.9", 1},
        LineCase{"COM256\ttcp://door.example:65535\t115200\t7e2 # the gate", E, "COM256", T, "door.example",
                 65535, 115200, 7, 2, 2},
        LineCase{"COM1 tcp://[::1]:9 300 5S1.5", E, "COM1", T, "::1", 9, 300, 5, 4, 1},
        LineCase{"COM2 tcp://192.0.2.1:9 19200 6o1", E, "COM2", T, "192.0.2.1", 9, 19200, 6, 1, 0},
        LineCase{"COM3 tcp://192.0.2.1:9 2400 8M2", E, "COM3", T, "192.0.2.1", 9, 2400, 8, 3, 2},
        LineCase{"  COM4 rfc2217://192.0.2.4:4001  \r", E, "COM4", R, "192.0.2.4", 4001},
        // The name check of the open: "COM05" and "COM 5"-like names pass it as the open does.
        LineCase{"COM05 rfc2217://192.0.2.7:4001", E, "COM05", R, "192.0.2.7", 4001},
        // Blank and comment lines.
        LineCase{"", B, ""}, LineCase{" \t \r", B, ""}, LineCase{"# COM5 rfc2217://192.0.2.7:4001", B, ""},
        // Malformed: the name, the URL, the settings.
        LineCase{"com5 rfc2217://192.0.2.7:4001", M, "com5"},
        LineCase{"COM0 rfc2217://192.0.2.7:1", M, "COM0"},
        LineCase{"COM257 rfc2217://192.0.2.7:1", M, "COM257"},
        LineCase{"PORT1 tcp://192.0.2.7:1", M, "PORT1"}, LineCase{"COM5", M, "COM5"},
        LineCase{"COM5 # rfc2217://192.0.2.7:4001", M, "COM5"},
        LineCase{"COM5 http://192.0.2.7:4001", M, "COM5"},
        LineCase{"COM5 RFC2217://192.0.2.7:4001", M, "COM5"}, LineCase{"COM5 rfc2217://192.0.2.7", M, "COM5"},
        LineCase{"COM5 rfc2217://192.0.2.7:", M, "COM5"}, LineCase{"COM5 rfc2217://192.0.2.7:0", M, "COM5"},
        LineCase{"COM5 rfc2217://192.0.2.7:65536", M, "COM5"},
        LineCase{"COM5 rfc2217://192.0.2.7:+4001", M, "COM5"}, LineCase{"COM5 rfc2217://:4001", M, "COM5"},
        LineCase{"COM5 rfc2217://192.0.2.7:4001/x", M, "COM5"},
        LineCase{"COM5 rfc2217://a_b:4001", M, "COM5"}, LineCase{"COM5 rfc2217://a;rm:4001", M, "COM5"},
        LineCase{"COM5 tcp://2001:db8::7:4002", M, "COM5"},
        LineCase{"COM5 tcp://[2001:db8::7:4002", M, "COM5"}, LineCase{"COM5 tcp://[]:4002", M, "COM5"},
        LineCase{"COM5 tcp://[zz::1]:4002", M, "COM5"}, LineCase{"COM5 tcp://[2001.db8]:4002", M, "COM5"},
        LineCase{"COM5 rfc2217://192.0.2.7:4001 9600 8N1", M, "COM5"},
        LineCase{"COM5 tcp://192.0.2.7:4001 9600", M, "COM5"},
        LineCase{"COM5 tcp://192.0.2.7:4001 9600 8N1 x", M, "COM5"},
        LineCase{"COM5 tcp://192.0.2.7:4001 0 8N1", M, "COM5"},
        LineCase{"COM5 tcp://192.0.2.7:4001 -9600 8N1", M, "COM5"},
        LineCase{"COM5 tcp://192.0.2.7:4001 2147483648 8N1", M, "COM5"},
        LineCase{"COM5 tcp://192.0.2.7:4001 9600 9N1", M, "COM5"},
        LineCase{"COM5 tcp://192.0.2.7:4001 9600 4N1", M, "COM5"},
        LineCase{"COM5 tcp://192.0.2.7:4001 9600 8X1", M, "COM5"},
        LineCase{"COM5 tcp://192.0.2.7:4001 9600 8N3", M, "COM5"},
        LineCase{"COM5 tcp://192.0.2.7:4001 9600 8N1.5", M, "COM5"},
        LineCase{"COM5 tcp://192.0.2.7:4001 9600 5N2", M, "COM5"},
        LineCase{"COM5 tcp://192.0.2.7:4001 9600 8N", M, "COM5"},
        LineCase{"COM5 tcp://192.0.2.7:4001 9600 8N11", M, "COM5"},
        LineCase{"COM5 rfc2217://192.0.2.7:4001\rX", M, "COM5"}));

// The options after the target, on every kind of line: what each gives, and why a line
// with a bad one is malformed (the words `vakor ports --check` prints).
struct OptionCase {
    const char* text;
    bool reply = false;
    unsigned gap = 0;
    const char* problem = nullptr;  // a part of the problem's words; nullptr: an entry
};
std::ostream& operator<<(std::ostream& os, const OptionCase& c) {
    return os << '"' << c.text << '"';
}

// A line the options make malformed, with a part of its problem's words.
OptionCase bad_option(const char* text, const char* problem) {
    return {text, false, 0, problem};
}

class MappingOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(MappingOptions, AreReadAfterTheTargetOrMakeTheLineMalformed) {
    const OptionCase& c = GetParam();
    const MappingLine line = parse(c.text);
    if (c.problem != nullptr) {
        ASSERT_TRUE(malformed_for(line, c.problem));
        return;
    }
    ASSERT_EQ(line.kind, LineKind::Entry) << line.problem;
    EXPECT_EQ(line.mapping.options.reply_by_length, c.reply);
    EXPECT_EQ(line.mapping.options.gap_ms, c.gap);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MappingOptions,
    ::testing::Values(
        // Good: none, each, both in either order, after BAUD FRAME, blanks and a comment.
        OptionCase{"COM5 rfc2217://h:1"}, OptionCase{"COM5 rfc2217://h:1 reply=length", true},
        OptionCase{"COM5 rfc2217://h:1 gap=150", false, 150},
        OptionCase{"COM5 tcp://h:1 reply=length gap=20", true, 20},
        OptionCase{"COM5 tcp://h:1 gap=20\treply=length # fast", true, 20},
        OptionCase{"COM5 tcp://h:1 9600 8N1 reply=length", true},
        OptionCase{"COM5 tcp://[::1]:1 115200 7E2 gap=1 reply=length\r", true, 1},
        OptionCase{"COM5 tcp://h:1 gap=10000", false, 10000},
        OptionCase{"COM5 tcp://h:1 gap=00050", false, 50},
        // Malformed: unknown, repeated, out of range, misplaced.
        bad_option("COM5 tcp://h:1 reply=size", "reply= other than reply=length"),
        bad_option("COM5 tcp://h:1 reply=", "reply= other than reply=length"),
        bad_option("COM5 tcp://h:1 Reply=length", "neither reply=length nor gap=MS"),
        bad_option("COM5 tcp://h:1 speed=fast", "neither reply=length nor gap=MS"),
        bad_option("COM5 tcp://h:1 =", "neither reply=length nor gap=MS"),
        bad_option("COM5 tcp://h:1 reply=length reply=length", "reply= given twice"),
        bad_option("COM5 tcp://h:1 gap=20 reply=length gap=20", "gap= given twice"),
        bad_option("COM5 tcp://h:1 gap=0", "not 1 to 10000"),
        bad_option("COM5 tcp://h:1 gap=10001", "not 1 to 10000"),
        bad_option("COM5 tcp://h:1 gap=4294967346", "not 1 to 10000"),
        bad_option("COM5 tcp://h:1 gap=-5", "not 1 to 10000"),
        bad_option("COM5 tcp://h:1 gap=", "not 1 to 10000"),
        bad_option("COM5 tcp://h:1 gap=20ms", "not 1 to 10000"),
        bad_option("COM5 tcp://h:1 gap=+20", "not 1 to 10000"),
        bad_option("COM5 tcp://h:1 reply=length 9600 8N1", "after the options"),
        bad_option("COM5 tcp://h:1 9600 reply=length", "baud rate without a frame"),
        bad_option("COM5 rfc2217://h:1 9600 8N1 gap=20", "not tcp://"),
        bad_option("COM5 tcp://h:1 9600 8N1 x gap=20", "more than NAME URL BAUD FRAME"),
        bad_option("COM5 tcp://h:1 gap=1 gap=2 gap=3 gap=4 gap=5 gap=6 gap=7 gap=8 gap=9 gap=10 gap=11",
                   "and the options"),
        // Serial lines take them too, and only them after the target.
        OptionCase{"COM3 serial:/dev/ttyUSB0 reply=length", true},
        OptionCase{"COM3 serial:/dev/ttyUSB0 gap=150 reply=length", true, 150},
        bad_option("COM3 serial:/dev/ttyUSB0 gap=0", "not 1 to 10000"),
        bad_option("COM3 serial:/dev/ttyUSB0 reply=length reply=length", "reply= given twice"),
        bad_option("COM3 serial:/dev/ttyUSB0 9600 8N1 reply=length", "on a serial line"),
        bad_option("COM3 serial:/dev/ttyUSB0 reply=length 9600", "after the options"),
        // The target is still checked first.
        bad_option("COM5 tcp://h reply=length", "no port number"),
        bad_option("COM3 serial:dev/ttyUSB0 reply=length", "not an absolute path")));

// RS-485 direction control: serial lines only, a mode before anything else counts, each
// option once, the delays 0 to 100 ms, rx-during-tx for the driver's own mode only.
struct Rs485Case {
    const char* text;
    vakor::mapped::Direction mode = vakor::mapped::Direction::None;
    bool rts_on_send = true;
    unsigned before = 0, after = 0;
    bool rx_during_tx = false;
    const char* problem = nullptr;  // a part of the problem's words; nullptr: an entry
};
std::ostream& operator<<(std::ostream& os, const Rs485Case& c) {
    return os << '"' << c.text << '"';
}

// A line the RS-485 options make malformed, with a part of its problem's words.
Rs485Case bad_rs485(const char* text, const char* problem) {
    return {text, vakor::mapped::Direction::None, true, 0, 0, false, problem};
}

class Rs485Options : public ::testing::TestWithParam<Rs485Case> {};

TEST_P(Rs485Options, AreReadOnSerialLinesOnly) {
    const Rs485Case& c = GetParam();
    const MappingLine line = parse(c.text);
    if (c.problem != nullptr) {
        ASSERT_TRUE(malformed_for(line, c.problem));
        return;
    }
    ASSERT_EQ(line.kind, LineKind::Entry) << line.problem;
    const vakor::mapped::Rs485& got = line.mapping.options.rs485;
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.rts_on_send, c.rts_on_send);
    EXPECT_EQ(got.delay_before_ms, c.before);
    EXPECT_EQ(got.delay_after_ms, c.after);
    EXPECT_EQ(got.rx_during_tx, c.rx_during_tx);
}

constexpr auto kNone = vakor::mapped::Direction::None;
constexpr auto kKernel = vakor::mapped::Direction::Kernel;
constexpr auto kToggle = vakor::mapped::Direction::Toggle;

INSTANTIATE_TEST_SUITE_P(
    Table, Rs485Options,
    ::testing::Values(
        // Good: none, each mode alone, every option, in any order, with the other options.
        Rs485Case{"COM4 serial:/dev/ttyAMA0", kNone},
        Rs485Case{"COM4 serial:/dev/ttyAMA0 rs485=kernel", kKernel},
        Rs485Case{"COM4 serial:/dev/ttyS1 rs485=toggle", kToggle},
        Rs485Case{
            "COM4 serial:/dev/ttyAMA0 rs485=kernel rts-on-send=0 delay-before=5 delay-after=10 rx-during-tx",
            kKernel, false, 5, 10, true},
        Rs485Case{"COM4 serial:/dev/ttyAMA0 rx-during-tx delay-after=100 rs485=kernel rts-on-send=1", kKernel,
                  true, 0, 100, true},
        Rs485Case{
            "COM4 serial:/dev/ttyS1 gap=20 rs485=toggle delay-before=0 reply=length delay-after=007 # bus",
            kToggle, true, 0, 7},
        Rs485Case{"COM4\tserial:/dev/ttyS1\trs485=toggle\trts-on-send=0\r", kToggle, false},
        // Malformed: values.
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=auto", "rs485=kernel or rs485=toggle"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=", "rs485=kernel or rs485=toggle"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=Kernel", "rs485=kernel or rs485=toggle"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=toggle rts-on-send=2", "1 or 0"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=toggle rts-on-send=", "1 or 0"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=toggle rts-on-send=10", "1 or 0"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=toggle rts-on-send=yes", "1 or 0"),
        // Out of range.
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=kernel delay-before=101",
                  "delay-before that is not 0 to 100"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=kernel delay-after=1000", "delay-after that is not 0 to 100"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=kernel delay-after=4294967306",
                  "delay-after that is not 0 to 100"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=kernel delay-before=-1", "delay-before that is not 0 to 100"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=kernel delay-before=5ms",
                  "delay-before that is not 0 to 100"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=kernel delay-after=", "delay-after that is not 0 to 100"),
        // Repeated, also with the same value.
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=kernel rs485=kernel", "rs485= given twice"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=kernel rs485=toggle", "rs485= given twice"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=toggle rts-on-send=1 rts-on-send=0",
                  "rts-on-send= given twice"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=kernel delay-before=5 delay-before=5",
                  "delay-before= given twice"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=kernel delay-after=5 delay-after=6",
                  "delay-after= given twice"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=kernel rx-during-tx rx-during-tx",
                  "rx-during-tx given twice"),
        // Without a mode, or with the wrong one.
        bad_rs485("COM4 serial:/dev/ttyS1 delay-before=5", "without rs485=kernel"),
        bad_rs485("COM4 serial:/dev/ttyS1 rts-on-send=1", "without rs485=kernel"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=toggle rx-during-tx", "rx-during-tx without rs485=kernel"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=kernel rx-during-tx=1",
                  "none of reply=length, gap=MS and the RS-485 options"),
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=kernel delay=5",
                  "none of reply=length, gap=MS and the RS-485 options"),
        // Misplaced: before the options end, and on a line that is not serial.
        bad_rs485("COM4 serial:/dev/ttyS1 rs485=kernel x", "after the options"),
        bad_rs485("COM4 tcp://h:1 rs485=toggle", "line that is not serial:"),
        bad_rs485("COM4 rfc2217://h:1 rs485=kernel", "line that is not serial:"),
        bad_rs485("COM4 tcp://h:1 9600 8N1 delay-after=5", "line that is not serial:"),
        bad_rs485("COM4 tcp://h:1 rx-during-tx", "line that is not serial:"),
        bad_rs485("COM4 rfc2217://h:1 gap=5 rts-on-send=1", "line that is not serial:")));

// gap=MS takes the place of a read interval only: no interval, MAXDWORD's meanings and the
// totals stay as they are.
TEST(MappingOptions, TheGapTakesThePlaceOfAReadIntervalOnly) {
    using vakor::mapped::PortOptions;
    using vakor::mapped::with_gap;
    using vakor::sys::COMMTIMEOUTS;
    constexpr vakor::sys::DWORD kMax = 0xFFFFFFFFu;
    struct Case {
        PortOptions options;
        COMMTIMEOUTS given;
        vakor::sys::DWORD interval;  // the read interval the read runs by
    };
    const Case cases[] = {
        {{false, 0}, {50, 0, 0, 0, 0}, 50},       {{false, 150}, {50, 0, 0, 0, 0}, 150},
        {{true, 20}, {50, 0, 0, 0, 0}, 20},       {{false, 150}, {0, 0, 0, 0, 0}, 0},
        {{false, 150}, {kMax, 0, 0, 0, 0}, kMax}, {{false, 150}, {kMax, kMax, 100, 0, 0}, kMax},
        {{false, 150}, {7, 3, 9, 4, 5}, 150},
    };
    for (const Case& c : cases) {
        const COMMTIMEOUTS got = with_gap(c.options, c.given);
        EXPECT_EQ(got.ReadIntervalTimeout, c.interval)
            << c.given.ReadIntervalTimeout << " gap " << c.options.gap_ms;
        EXPECT_EQ(got.ReadTotalTimeoutMultiplier, c.given.ReadTotalTimeoutMultiplier);
        EXPECT_EQ(got.ReadTotalTimeoutConstant, c.given.ReadTotalTimeoutConstant);
        EXPECT_EQ(got.WriteTotalTimeoutMultiplier, c.given.WriteTotalTimeoutMultiplier);
        EXPECT_EQ(got.WriteTotalTimeoutConstant, c.given.WriteTotalTimeoutConstant);
    }
}

// Serial lines (the Linux rule: the target an absolute path, kept as written).
struct SerialCase {
    const char* text;
    LineKind kind;
    const char* target = "";
};
std::ostream& operator<<(std::ostream& os, const SerialCase& c) {
    return os << '"' << c.text << '"';
}
class SerialLines : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SerialLines, TakeAnAbsolutePathAndNothingElse) {
    const SerialCase& c = GetParam();
    const MappingLine line = parse(c.text);
    ASSERT_EQ(line.kind, c.kind) << (line.problem != nullptr ? line.problem : "");
    EXPECT_EQ(std::string(line.name, line.name_length), "COM3");
    if (c.kind == LineKind::Malformed) {
        EXPECT_NE(line.problem, nullptr);
        return;
    }
    EXPECT_EQ(line.mapping.scheme, Scheme::Serial);
    EXPECT_STREQ(line.mapping.target, c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialLines,
    ::testing::Values(SerialCase{"COM3 serial:/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0",
                                 E, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0"},
                      SerialCase{"COM3\tserial:/dev/ttyUSB0 # the door\r", E, "/dev/ttyUSB0"},
                      SerialCase{"COM3 serial:/", E, "/"}, SerialCase{"COM3 serial:", M},
                      SerialCase{"COM3 serial: /dev/ttyUSB0", M}, SerialCase{"COM3 serial:dev/ttyUSB0", M},
                      SerialCase{"COM3 serial:COM3", M}, SerialCase{"COM3 serial:./ttyUSB0", M},
                      SerialCase{"COM3 SERIAL:/dev/ttyUSB0", M},
                      SerialCase{"COM3 serial:/dev/ttyUSB0 9600 8N1", M},
                      SerialCase{"COM3 serial:/dev/ttyUSB0 9600", M},
                      SerialCase{"COM3 serial:/dev/ttyUSB0 x", M}));

// The reader over whole texts: every line it hands on, as (number, kind, name).
struct Seen {
    // Counts from 1 and includes blank and malformed lines.
    std::size_t number;
    LineKind kind;
    std::string name;
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.number << ':' << static_cast<int>(s.kind) << ':' << s.name;
}

std::vector<Seen> read_all(const std::string& text) {
    std::vector<Seen> seen;
    vakor::mapped::scan_mapping_text(
        text.data(), text.size(),
        [](void* context, const MappingLine& line) {
            static_cast<std::vector<Seen>*>(context)->push_back(
                {line.number, line.kind,
                 std::string(line.name == nullptr ? "" : line.name, line.name_length)});
            return true;
        },
        &seen);
    return seen;
}

// Builds a good entry of exactly the given length by padding its trailing comment with x, so
// length alone decides whether it is accepted. With the default name the fixed part is 20
// characters, so a length of 255 adds 235; a length below 20 would cut into that part.
std::string line_of(std::size_t length, const char* name = "COM9") {
    std::string line = std::string(name) + " rfc2217://h:1 #";
    line.resize(length, 'x');
    return line;
}

// One text mixes CRLF and LF ends, a blank line, a comment and a last line without an end. The
// byte-order mark must be skipped before COM1, or it would count as part of the name and spoil the
// entry.
TEST(MappingReader, LineEndsByteOrderMarkAndTheLastLineWithoutAnEnd) {
    const std::string text =
        "\xEF\xBB\xBF"
        "COM1 rfc2217://h:1\r\n\r\n# note\nCOM2 bogus\nCOM3 tcp://h:2";
    const std::vector<Seen> expected = {{1, LineKind::Entry, "COM1"},
                                        {2, LineKind::Blank, ""},
                                        {3, LineKind::Blank, ""},
                                        {4, LineKind::Malformed, "COM2"},
                                        {5, LineKind::Entry, "COM3"}};
    EXPECT_EQ(read_all(text), expected);
    // A byte-order mark anywhere but before the first line is part of the text.
    EXPECT_EQ(read_all("COM1 rfc2217://h:1\n\xEF\xBB\xBF"
                       "COM2 rfc2217://h:1\n")[1]
                  .kind,
              LineKind::Malformed);
}

TEST(MappingReader, ALineOver255BytesIsMalformedAndTheNextStillReads) {
    // 255 bytes with and without a CR fit; 256 do not, nor do very long lines, which are
    // dropped to their end through the one buffer.
    for (const std::size_t length : {255u, 256u, 257u, 511u, 512u, 513u, 4000u}) {
        for (const char* end : {"\n", "\r\n"}) {
            const std::string text = line_of(length) + end + "COM2 rfc2217://h:2\n";
            const std::vector<Seen> seen = read_all(text);
            // An overlong line must come out once, not in pieces, or the next line would get a
            // wrong number. The assertion also guards the indexing below.
            ASSERT_EQ(seen.size(), 2u) << length;
            EXPECT_EQ(seen[0], (Seen{1, length <= 255 ? LineKind::Entry : LineKind::Malformed, "COM9"}))
                << length;
            EXPECT_EQ(seen[1], (Seen{2, LineKind::Entry, "COM2"})) << length;
        }
    }
    const std::vector<Seen> last = read_all(line_of(300));  // the last line, without its end
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0], (Seen{1, LineKind::Malformed, "COM9"}));
}

// find_mapping through a real file named by VAKOR_PORTS.
class MappingFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vakor-mapping.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/ports";
    }
    void TearDown() override {
        unsetenv("VAKOR_PORTS");
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void write(const std::string& text) {
        std::ofstream(path_, std::ios::binary) << text;
        setenv("VAKOR_PORTS", path_.c_str(), 1);
    }
    Lookup find(const char* name, Mapping* out = nullptr) {
        Mapping ignored;
        return vakor::mapped::find_mapping(name, out != nullptr ? out : &ignored);
    }
    std::string dir_, path_;
};

// COM5 must come from the rfc2217 line, not the tcp one after it. COM6 stays malformed although a
// good line follows, so a bad line is not silently passed over.
TEST_F(MappingFile, TheFirstLineForANameWinsAMalformedOneIncluded) {
    write(
        "COM5 rfc2217://192.0.2.7:4001\nCOM5 tcp://192.0.2.8:1\nCOM6 nonsense\nCOM6 rfc2217://h:1\n"
        "COM7 tcp://[2001:db8::7]:4002 19200 7E1\n");
    Mapping m;
    EXPECT_EQ(find("COM5", &m), Lookup::Mapped);
    EXPECT_EQ(m.scheme, Scheme::Rfc2217);
    EXPECT_STREQ(m.host, "192.0.2.7");
    EXPECT_EQ(find("COM6"), Lookup::Malformed);
    EXPECT_EQ(find("COM7", &m), Lookup::Mapped);
    EXPECT_EQ(m.baud, 19200u);
    // Names are compared exactly: no other spelling of the same number reaches a line.
    for (const char* other : {"COM8", "COM05", "COM5:", "com5", "COM5 ", ""})
        EXPECT_EQ(find(other), Lookup::NotMapped);
}

// The answers change from call to call within one process, so the variable and the file must be
// read anew for each lookup. A named file that cannot be read is reported apart from a name that
// is not mapped.
TEST_F(MappingFile, AMissingOrUnreadableFileFailsEveryOpenAndAnEmptyVariableIsUnset) {
    setenv("VAKOR_PORTS", (dir_ + "/missing").c_str(), 1);
    EXPECT_EQ(find("COM5"), Lookup::Unreadable);
    setenv("VAKOR_PORTS", dir_.c_str(), 1);  // a directory opens but cannot be read
    EXPECT_EQ(find("COM5"), Lookup::Unreadable);
    write("COM5 rfc2217://h:1\n");
    if (geteuid() != 0) {  // root reads any file
        // Mode 0 denies the owner as well; the mode is put back so that the next lookup of this
        // file can succeed.
        chmod(path_.c_str(), 0);
        EXPECT_EQ(find("COM5"), Lookup::Unreadable);
        chmod(path_.c_str(), 0600);
    }
    EXPECT_EQ(find("COM5"), Lookup::Mapped);
    setenv("VAKOR_PORTS", "", 1);  // as unset: the file beside this program, which is not there
    EXPECT_EQ(find("COM5"), Lookup::NotMapped);
}

}  // namespace
