// SPDX-License-Identifier: MIT
// The call trace on the fake platform and the fake trace seam: the line each call writes, the
// caller's errno and last error after it, and the time stamps' dates.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "VakorDLL.h"
#include "core_fixture.hpp"
#include "interface/trace.hpp"
#include "platform/win32/device_names.hpp"

namespace vakor::fake {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every line of these tests starts so: the fake's UTC clock less the call's duration (the
// fake's monotonic clock advances 1.5 ms between the call's start and its end), then the
// fake's process and thread ids.
constexpr char kStamp[] = "2026-12-25T01:02:03.455289Z 4242:4243 ";
// Ends a line that has no reason after the duration. TraceLine spells the duration out itself,
// because there a reason may stand between it and the newline.
constexpr char kDuration[] = " (1.500 ms)\n";

// One traced call and the line it has to leave. The call gets the fake, so that it can script
// failures first, and the fixture's open port; cases that open a port of their own ignore the
// second argument.
struct LineCase {
    const char* name;
    // The one traced call; it returns the call's result.
    std::function<std::int32_t(Platform&, std::int32_t port)> call;
    // Between the stamp and the duration; {port} and {result} stand for the numbers of the run.
    std::string line;
    // After the duration, at the end of the line: the reason of a failure.
    std::string why = {};
};
// Makes googletest show a failed case by its name; the std::function in it has no readable form.
std::ostream& operator<<(std::ostream& os, const LineCase& c) {
    return os << c.name;
}

// WithParamInterface adds only the parameter to CoreTest. TestWithParam would bring in a second
// testing::Test base beside the one CoreTest already has.
class TraceLine : public CoreTest, public ::testing::WithParamInterface<LineCase> {
protected:
    // The base's setup comes first, so nothing it does can undo the clock or the port set here.
    void SetUp() override {
        CoreTest::SetUp();
        // This is 2026-12-25T01:02:03.456789Z in microseconds since 1970. Less the 1500
        // microseconds of the call it gives the .455289 in kStamp, so the two have to change
        // together.
        TraceOutput::get().set_utc(1'798'160'523'456'789);
        port_ = open_fake_port();  // straight on the fake: not traced
    }
    // Mirrors SetUp: the port is closed before the base is torn down.
    void TearDown() override {
        close_fake_port(port_);
        CoreTest::TearDown();
    }
    // The handle number of the open fake port. It is not fixed, which is why the expected lines
    // say {port}.
    std::int32_t port_ = 0;
};

// Puts the number in place of every occurrence of the name. The search goes on from the start of
// the inserted number, which ends because a decimal number can't contain a braced name; an empty
// name would be found again and again without end.
std::string replaced(std::string text, const std::string& name, std::int32_t value) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
        text.replace(at, name.size(), std::to_string(value));
    }
    return text;
}

// Runs the case's call and compares the whole last line of the trace, so a missing, extra or
// reordered field fails as well as a wrong value.
TEST_P(TraceLine, ShowsTheArgumentsTheResultAndTheBytes) {
    // The call comes first because {result} is filled in from what it returned. Lines with a fixed
    // code spell it out, so for those the returned value is checked only through the trace.
    const std::int32_t result = GetParam().call(fake(), port_);
    const std::string line = replaced(replaced(GetParam().line, "{port}", port_), "{result}", result);
    // Only the latest line is looked at, so whatever a case does after its traced call must not be
    // traced itself.
    EXPECT_EQ(TraceOutput::get().last_line(),
              kStamp + line + " (1.500 ms)" + GetParam().why + "\n");
}

// The trace's form of a run of bytes that count up from the first, wrapping after FF: hex_run(0,
// 64) gives 00 01 and so on to 3F. A space goes before each byte but the first, so the text ends
// without one and the expected line can add its own.
std::string hex_run(std::uint8_t first, std::size_t count) {
    std::string out;
    constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < count; ++i) {
        const auto b = static_cast<std::uint8_t>(first + i);
        if (i > 0) out += ' ';
        // The high four bits pick the first digit and the low four the second: 0x3F gives 3, then
        // F.
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// Joins the copies with nothing between them. A separator has to be part of the text, and it then
// also follows the last copy, as the space in "77 " does before the check bytes.
std::string repeated(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Sends a pass-through command from the fixture's port. The length is a by-value copy whose
// address goes to the call, which writes the reply's length back into it; that number and the
// reply bytes are dropped here, so a case sees them only in the trace line.
std::int32_t pass(std::int32_t port, const std::string& text, std::int32_t length) {
    std::uint8_t reply[VAKOR_REPLY_SIZE];
    return Vakor_PassThroughCmd(port, &length, text.c_str(), reply);
}

// A well-formed reply but for its last byte. The XOR of 01 07 00 10 00 is 16, and the byte after
// it is the complement of that, E9; the E8 here makes the check fail.
const Bytes kBadCheckReply = {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE8};
// The request the command text "0102" turns into: the two data bytes 01 02 behind four leading
// bytes, then two check bytes. The length field counts all 8. The XOR of the first six bytes is
// 1A, and its complement is E5.
const std::string kRequest0102 = " request=01 08 00 10 01 02 1A E5 (8 bytes)";

// Each case runs on a port freshly opened by SetUp. A script or queued reply has to be set before
// the traced call in the same lambda, since it is that call which meets it.
INSTANTIATE_TEST_SUITE_P(
    Table, TraceLine,
    ::testing::Values(
        LineCase{"open_handle",
                 [](Platform&, std::int32_t) {
                     // A successful open returns a handle number that differs from run to run, so
                     // the expected line takes it from {result}.
                     const std::int32_t port = Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8);
                     // TearDown closes only port_, so this port is closed here.
                     // Vakor_CloseSerialPort would write a line of its own, and the test would
                     // then compare that one.
                     sys::CloseHandle(sys::handle_from_int(port));  // not traced
                     return port;
                 },
                 "Vakor_OpenSerialPort name=\"COM1\" baud=9600 parity=0 stop_bits=0 data_bits=8 -> {result}"},
        LineCase{"open_name_escaped",
                 [](Platform&, std::int32_t) { return Vakor_OpenSerialPort("CO\"M\\\n\x7F", 115200, 2, 1, 7); },
                 "Vakor_OpenSerialPort name=\"CO\\\"M\\\\\\x0A\\x7F\" baud=115200 parity=2 stop_bits=1 data_bits=7 "
                 "-> -1053 VAKOR_E_PORT_NAME"},
        LineCase{"open_name_cut_at_64",
                 [](Platform&, std::int32_t) { return Vakor_OpenSerialPort(std::string(70, 'A').c_str(), 9600, 0, 0, 8); },
                 "Vakor_OpenSerialPort name=\"" + std::string(64, 'A') +
                     "\"... baud=9600 parity=0 stop_bits=0 data_bits=8 -> -1053 VAKOR_E_PORT_NAME"},
        LineCase{"open_name_null", [](Platform&, std::int32_t) { return Vakor_OpenSerialPort(nullptr, 9600, 0, 0, 8); },
                 "Vakor_OpenSerialPort name=null baud=9600 parity=0 stop_bits=0 data_bits=8 -> -1053 "
                 "VAKOR_E_PORT_NAME"},
        LineCase{"get_value",
                 [](Platform&, std::int32_t port) {
                     // The value is an output, so it is shown after the result, unlike the
                     // arguments before the arrow.
                     char value[VAKOR_PARA_SIZE];
                     return Vakor_GetSerialPortPara(port, "Baud", value);
                 },
                 "Vakor_GetSerialPortPara port={port} name=\"Baud\" -> 0 VAKOR_OK value=\"19200\""},
        LineCase{"get_platform_error_named",
                 [](Platform& f, std::int32_t port) {
                     f.script(Op::GetCommState, fails(31));
                     // The buffer holds text before the call, so a trace that printed it after a
                     // failure would show "untouched". The expected line stops at the error's
                     // name.
                     char value[VAKOR_PARA_SIZE] = "untouched";
                     return Vakor_GetSerialPortPara(port, "Frame", value);
                 },
                 "Vakor_GetSerialPortPara port={port} name=\"Frame\" -> 31 ERROR_GEN_FAILURE"},
        LineCase{"set_platform_error_unnamed",
                 [](Platform& f, std::int32_t port) {
                     // A number the trace has no name for is still shown, followed by the words
                     // "platform error".
                     f.script(Op::GetCommState, fails(1234));
                     return Vakor_SetSerialPortPara(port, "Baud", "19200");
                 },
                 "Vakor_SetSerialPortPara port={port} name=\"Baud\" value=\"19200\" -> 1234 platform error"},
        LineCase{"set_ok", [](Platform&, std::int32_t port) { return Vakor_SetSerialPortPara(port, "Frame", "7E2"); },
                 "Vakor_SetSerialPortPara port={port} name=\"Frame\" value=\"7E2\" -> 0 VAKOR_OK"},
        LineCase{"close_negative_code",
                 [](Platform& f, std::int32_t port) {
                     // The call answers a failed close with its own code, and the line shows that
                     // code and its name, not the platform's 6.
                     f.script(Op::CloseHandle, fails(6));
                     return Vakor_CloseSerialPort(port);
                 },
                 "Vakor_CloseSerialPort port={port} -> -1020 VAKOR_E_INVALID_HANDLE"},
        LineCase{"transmit_cut_at_64",
                 [](Platform&, std::int32_t port) {
                     // The bytes count up from 00, so the cut can be told exactly: the 64 shown
                     // end at 3F, and the total in brackets is still 100.
                     Bytes data(100);
                     for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
                     return Vakor_Transmit(port, data.data(), 100);
                 },
                 "Vakor_Transmit port={port} count=100 -> 100 sent=" + hex_run(0, 64) + " ... (100 bytes)"},
        // A mapped port's transmit purge that found its line lost: the line says what came of
        // the reconnect (the note is the platform's, taken once).
        LineCase{"transmit_reconnected",
                 [](Platform&, std::int32_t port) {
                     // The first flag gives the word "reconnected"; the second gives "reconnect
                     // failed:" with the text of the third field, as the next case shows.
                     TraceOutput::get().set_reconnect({true, false, nullptr});
                     const std::uint8_t data[] = {1, 2};
                     return Vakor_Transmit(port, data, 2);
                 },
                 "Vakor_Transmit port={port} count=2 -> 2 sent=01 02 (2 bytes) reconnected"},
        LineCase{"transmit_reconnect_failed",
                 [](Platform& f, std::int32_t port) {
                     TraceOutput::get().set_reconnect({false, true, "target absent"});
                     // With the purge failing nothing is sent, so the note follows the code
                     // directly and there is no sent= part.
                     f.script(Op::PurgeComm, fails(1167));
                     const std::uint8_t data[] = {1, 2};
                     return Vakor_Transmit(port, data, 2);
                 },
                 "Vakor_Transmit port={port} count=2 -> -1035 VAKOR_E_PURGE_TX reconnect failed: target absent"},
        LineCase{"receive_shows_no_reconnect",
                 [](Platform&, std::int32_t port) {
                     // A note is pending during the receive, yet the line must not carry it: only
                     // calls that transmit report a reconnect.
                     TraceOutput::get().set_reconnect({true, false, nullptr});
                     std::uint8_t buffer[4];
                     const std::int32_t result = Vakor_Receive(port, buffer, sizeof buffer);
                     // Takes the note the receive left alone, so that it isn't still pending when
                     // something later transmits. The result is saved first because this comes
                     // between the call and the return.
                     TraceOutput::get().take_reconnect();
                     return result;
                 },
                 "Vakor_Receive port={port} capacity=4 -> 0 VAKOR_OK"},
        LineCase{"transmit_data_null", [](Platform&, std::int32_t port) { return Vakor_Transmit(port, nullptr, 5); },
                 "Vakor_Transmit port={port} data=null count=5 -> -1031 VAKOR_E_SEND"},
        LineCase{"transmit_purge_fails_sends_nothing",
                 [](Platform& f, std::int32_t port) {
                     // The purge comes before the write, so its failure ends the call with no byte
                     // sent, and the line names only the count that was asked for.
                     f.script(Op::PurgeComm, fails(31));
                     const std::uint8_t data[] = {1, 2, 3};
                     return Vakor_Transmit(port, data, 3);
                 },
                 "Vakor_Transmit port={port} count=3 -> -1035 VAKOR_E_PURGE_TX"},
        LineCase{"receive_count",
                 [](Platform& f, std::int32_t port) {
                     // The result is a count here, so the line shows just the 3 bytes received and
                     // not the rest of the 16-byte buffer.
                     f.queue_rx({0x01, 0xFF, 0x00});
                     std::uint8_t buffer[16];
                     return Vakor_Receive(port, buffer, sizeof buffer);
                 },
                 "Vakor_Receive port={port} capacity=16 -> 3 received=01 FF 00 (3 bytes)"},
        LineCase{"receive_platform_error_above_capacity",
                 [](Platform& f, std::int32_t port) {
                     // A receive returns a byte count or a platform error number through the same
                     // integer. 1167 is more than the capacity of 16, so it could not be a count.
                     f.script(Op::ReadFile, fails(1167));
                     std::uint8_t buffer[16];
                     return Vakor_Receive(port, buffer, sizeof buffer);
                 },
                 "Vakor_Receive port={port} capacity=16 -> 1167 ERROR_DEVICE_NOT_CONNECTED"},
        // Error numbers that fit in the capacity: by name, and none of the caller's bytes.
        LineCase{"receive_invalid_handle_within_capacity",
                 [](Platform& f, std::int32_t port) {
                     f.script(Op::ReadFile, fails(6));
                     // The error 6 would also be a possible count for 16 bytes. A trace that went
                     // by the number alone would print "received=AA BB 00 00 00 00 (6 bytes)",
                     // which the marked buffer would make visible.
                     std::uint8_t buffer[16] = {0xAA, 0xBB};
                     return Vakor_Receive(port, buffer, sizeof buffer);
                 },
                 "Vakor_Receive port={port} capacity=16 -> 6 ERROR_INVALID_HANDLE"},
        LineCase{"receive_invalid_handle_above_capacity",
                 [](Platform& f, std::int32_t port) {
                     // The same error with a capacity of 4, where 6 can't be a count. Both
                     // capacities must give the same name.
                     f.script(Op::ReadFile, fails(6));
                     std::uint8_t buffer[4] = {};
                     return Vakor_Receive(port, buffer, sizeof buffer);
                 },
                 "Vakor_Receive port={port} capacity=4 -> 6 ERROR_INVALID_HANDLE"},
        LineCase{"receive_pending_then_failed",
                 [](Platform& f, std::int32_t port) {
                     // The read starts without an error and fails only when its result is fetched.
                     // The number and the reason of that later step must reach the line, and 31 is
                     // again within the capacity of 64.
                     f.script(Op::ReadFile, goes_pending());
                     f.script(Op::GetOverlappedResult, fails_because(31, "/dev/ttyS0: the driver failed"));
                     std::uint8_t buffer[64] = {};
                     return Vakor_Receive(port, buffer, sizeof buffer);
                 },
                 "Vakor_Receive port={port} capacity=64 -> 31 ERROR_GEN_FAILURE",
                 " why=\"/dev/ttyS0: the driver failed\""},
        LineCase{"open_platform_error_is_no_handle",
                 [](Platform& f, std::int32_t) {
                     // The open returns the platform's 4, which looks just like a handle number.
                     // The line must show it as an error by name, not as an opened port.
                     f.script(Op::CreateFileA, fails(4));
                     return Vakor_OpenSerialPort("COM2", 9600, 0, 0, 8);
                 },
                 "Vakor_OpenSerialPort name=\"COM2\" baud=9600 parity=0 stop_bits=0 data_bits=8 -> 4 "
                 "ERROR_TOO_MANY_OPEN_FILES"},
        LineCase{"open_reason_quoted",
                 [](Platform& f, std::int32_t) {
                     // The call turns the platform's 2 into its own code, but the reason stays the
                     // platform's text. Its quotes and its newline are escaped, so that the text
                     // can't end the quoted part or break the line in two.
                     f.script(Op::CreateFileA, fails_because(2, "/dev/ttyS4: no such file \"x\"\n"));
                     return Vakor_OpenSerialPort("COM5", 9600, 0, 0, 8);
                 },
                 "Vakor_OpenSerialPort name=\"COM5\" baud=9600 parity=0 stop_bits=0 data_bits=8 -> -1033 "
                 "VAKOR_E_PORT_UNAVAILABLE",
                 " why=\"/dev/ttyS4: no such file \\\"x\\\"\\x0A\""},
        // A reason given to a call that then succeeds is not shown.
        LineCase{"reason_of_a_success_not_shown",
                 [](Platform& f, std::int32_t port) {
                     f.script(Op::GetCommState, fails_because(31, "not shown"));  // the write bound's
                     // The write goes pending and the wait then reports it finished, so the
                     // transmit succeeds with 1 although a step on the way failed and left a
                     // reason.
                     f.script(Op::WriteFile, goes_pending());
                     f.script(Op::WaitForSingleObject, waits(sys::WAIT_OBJECT_0));
                     const std::uint8_t data[] = {7};
                     return Vakor_Transmit(port, data, 1);
                 },
                 "Vakor_Transmit port={port} count=1 -> 1 sent=07 (1 byte)"},
        LineCase{"pass_through_failed_check_shows_the_raw_reply",
                 [](Platform& f, std::int32_t port) {
                     // The call fails on the check byte, but the line still gives the reply as it
                     // came in, which is what shows why the check failed.
                     f.queue_reply(kBadCheckReply);
                     return pass(port, "0102", 4);
                 },
                 "Vakor_PassThroughCmd port={port} length=4 command=\"0102\" -> -1001 VAKOR_E_REPLY_CHECK" +
                     kRequest0102 + " reply=01 07 00 10 00 16 E8 (7 bytes)"},
        LineCase{"pass_through_ok",
                 [](Platform& f, std::int32_t port) {
                     // Differs from kBadCheckReply only in the last byte. The 4 before the arrow
                     // is the length handed in, the 7 after it the length the call wrote back.
                     f.queue_reply({0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9});
                     return pass(port, "0102", 4);
                 },
                 "Vakor_PassThroughCmd port={port} length=4 command=\"0102\" -> 0 VAKOR_OK length=7" + kRequest0102 +
                     " reply=01 07 00 10 00 16 E9 (7 bytes)"},
        LineCase{"pass_through_reconnect_failed",
                 [](Platform& f, std::int32_t port) {
                     TraceOutput::get().set_reconnect({false, true, "target in use"});
                     // Two codes appear: the one the caller gets, -1031, and the one the inner
                     // transmit gave, -1035, with the step that failed. The reconnect note comes
                     // after both.
                     f.script(Op::PurgeComm, fails(1167));
                     return pass(port, "0102", 4);
                 },
                 "Vakor_PassThroughCmd port={port} length=4 command=\"0102\" -> -1031 VAKOR_E_SEND" + kRequest0102 +
                     " transmit=-1035 VAKOR_E_PURGE_TX step=purge reconnect failed: target in use"},
        LineCase{"pass_through_reconnected",
                 [](Platform& f, std::int32_t port) {
                     TraceOutput::get().set_reconnect({true, false, nullptr});
                     // After a reconnect the exchange goes on as usual, so the line is that of
                     // pass_through_ok with one word added at its end.
                     f.queue_reply({0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9});
                     return pass(port, "0102", 4);
                 },
                 "Vakor_PassThroughCmd port={port} length=4 command=\"0102\" -> 0 VAKOR_OK length=7" + kRequest0102 +
                     " reply=01 07 00 10 00 16 E9 (7 bytes) reconnected"},
        LineCase{"pass_through_receive_failed",
                 [](Platform& f, std::int32_t port) {
                     // The read stays pending and the wait runs out. The caller gets -1032, the
                     // inner receive's -1030 is shown beside it, and no step is named since no
                     // platform call failed.
                     f.script(Op::ReadFile, goes_pending());
                     f.script(Op::WaitForSingleObject, waits(sys::WAIT_TIMEOUT));
                     return pass(port, "0102", 4);
                 },
                 "Vakor_PassThroughCmd port={port} length=4 command=\"0102\" -> -1032 VAKOR_E_NO_REPLY" + kRequest0102 +
                     " receive=-1030 VAKOR_E_TIMEOUT"},
        LineCase{"pass_through_nothing_received",
                 [](Platform&, std::int32_t port) { return pass(port, "0102", 4); },
                 "Vakor_PassThroughCmd port={port} length=4 command=\"0102\" -> -1032 VAKOR_E_NO_REPLY" + kRequest0102 +
                     " reply=(0 bytes)"},
        LineCase{"pass_through_send_failed",
                 [](Platform& f, std::int32_t port) {
                     // The purge passes and the write fails, so the step is "write" and the inner
                     // code another than for a failed purge, while the caller gets -1031 in both
                     // cases.
                     f.script(Op::WriteFile, fails(31));
                     return pass(port, "0102", 4);
                 },
                 "Vakor_PassThroughCmd port={port} length=4 command=\"0102\" -> -1031 VAKOR_E_SEND" + kRequest0102 +
                     " transmit=-1100 VAKOR_E_TRANSFER step=write"},
        LineCase{"pass_through_purge_lost_the_connection",
                 [](Platform& f, std::int32_t port) {
                     // No reconnect note is set here, so the only trace of the lost connection is
                     // the reason, placed after the duration.
                     f.script(Op::PurgeComm, fails_because(1167, "127.0.0.1:7000: connection reset by the peer"));
                     return pass(port, "0102", 4);
                 },
                 "Vakor_PassThroughCmd port={port} length=4 command=\"0102\" -> -1031 VAKOR_E_SEND" + kRequest0102 +
                     " transmit=-1035 VAKOR_E_PURGE_TX step=purge",
                 " why=\"127.0.0.1:7000: connection reset by the peer\""},
        LineCase{"pass_through_receive_lost_the_line",
                 [](Platform& f, std::int32_t port) {
                     // The receive's platform error is shown by number and name, though the caller
                     // only gets -1032 for it.
                     f.script(Op::ReadFile, fails_because(1167, "/dev/ttyUSB0: the line is gone"));
                     return pass(port, "0102", 4);
                 },
                 "Vakor_PassThroughCmd port={port} length=4 command=\"0102\" -> -1032 VAKOR_E_NO_REPLY" + kRequest0102 +
                     " receive=1167 ERROR_DEVICE_NOT_CONNECTED step=receive",
                 " why=\"/dev/ttyUSB0: the line is gone\""},
        // A small error number is taken as a count by the pass-through's checks (so -1055), and
        // shown as the error it was.
        LineCase{"pass_through_receive_error_within_a_count",
                 [](Platform& f, std::int32_t port) {
                     // No byte came in, so the line has no reply= part, only the error.
                     f.script(Op::ReadFile, fails(6));
                     return pass(port, "0102", 4);
                 },
                 "Vakor_PassThroughCmd port={port} length=4 command=\"0102\" -> -1055 VAKOR_E_REPLY_LENGTH" +
                     kRequest0102 + " receive=6 ERROR_INVALID_HANDLE step=receive"},
        LineCase{"pass_through_command_cut_at_64",
                 [](Platform& f, std::int32_t port) {
                     // The 100 digits become 50 bytes of 77, so the request has 4 + 50 + 2 = 56
                     // bytes, the 38 in its length field. An even number of equal bytes cancels
                     // out in the XOR, which leaves 01, 38, 00 and 10: 29, with the complement D6.
                     // At 56 bytes the request isn't cut; only the text of 100 characters is.
                     f.queue_reply(kBadCheckReply);
                     return pass(port, std::string(100, '7'), 100);
                 },
                 "Vakor_PassThroughCmd port={port} length=100 command=\"" + std::string(64, '7') +
                     "\"... (100 chars) -> -1001 VAKOR_E_REPLY_CHECK request=01 38 00 10 " + repeated("77 ", 50) +
                     "29 D6 (56 bytes) reply=01 07 00 10 00 16 E8 (7 bytes)"},
        LineCase{"pass_through_length_refused_reads_no_text",
                 [](Platform&, std::int32_t port) { return pass(port, "0102", 499); },
                 "Vakor_PassThroughCmd port={port} length=499 -> -1002 VAKOR_E_ARGUMENT"},
        LineCase{"pass_through_length_null",
                 [](Platform&, std::int32_t port) {
                     // pass() always hands over a length, so this case calls the function
                     // directly. Without a length nobody knows how much text there is, and the
                     // line leaves the command out.
                     std::uint8_t reply[VAKOR_REPLY_SIZE];
                     return Vakor_PassThroughCmd(port, nullptr, "0102", reply);
                 },
                 "Vakor_PassThroughCmd port={port} length=null -> -1002 VAKOR_E_ARGUMENT"},
        LineCase{"version",
                 [](Platform&, std::int32_t) {
                     char buffer[VAKOR_VERSION_SIZE];
                     // The function's line has no result number, only the text it wrote. The
                     // lambda returns 0 just to fit the type of LineCase::call.
                     Vakor_GetDllVersion(buffer);
                     return 0;
                 },
                 "Vakor_GetDllVersion -> \"VakorDll 1.0.0\""},
        LineCase{"version_null", [](Platform&, std::int32_t) {
                     Vakor_GetDllVersion(nullptr);
                     return 0;
                 },
                 "Vakor_GetDllVersion buffer=null"}));

// The fake's write changes errno and the last error, as a real one may; the caller still sees
// what the call left.
TEST_F(CoreTest, TraceLeavesErrnoAndTheLastErrorAsTheCallLeftThem) {
    // Both values are set to ones the call has no reason to produce, so either would show if the
    // trace's own write got through to the caller.
    errno = EDOM;
    sys::SetLastError(1234);
    Vakor_GetDllVersion(nullptr);  // touches neither
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(sys::GetLastError(), 1234u);

    // The second half covers a call that does set the last error: here the trace has to keep the
    // new value, not put back the 1234 from before the call.
    const std::int32_t port = open_fake_port();
    fake().script(Op::GetCommState, fails(31));
    char value[VAKOR_PARA_SIZE];
    EXPECT_EQ(Vakor_GetSerialPortPara(port, "Baud", value), 31);
    EXPECT_EQ(sys::GetLastError(), 31u);  // the call's own error, not the trace write's
    // Proves that a line was written for this call. Without one the check of the last error would
    // pass with nothing tested.
    EXPECT_NE(TraceOutput::get().last_line().find("-> 31 ERROR_GEN_FAILURE"), std::string::npos);
    close_fake_port(port);
}

// The reason belongs to the call that gave it: the next traced call's line never shows it.
TEST_F(CoreTest, TraceShowsNoReasonLeftOverFromAnEarlierCall) {
    // This test uses CoreTest, not TraceLine, so it sets the clock itself; the comparison with
    // kStamp below depends on it.
    TraceOutput::get().set_utc(1'798'160'523'456'789);
    const std::int32_t port = open_fake_port();
    fake().script(Op::GetCommState, fails_because(31, "first"));
    char value[VAKOR_PARA_SIZE];
    EXPECT_EQ(Vakor_GetSerialPortPara(port, "Baud", value), 31);
    // The first reason has to be seen in its own line, or its absence from the second would prove
    // nothing.
    EXPECT_NE(TraceOutput::get().last_line().find(" why=\"first\"\n"), std::string::npos)
        << TraceOutput::get().last_line();
    // The same call and the same error, this time with no reason given, so a leftover "first"
    // would be the only difference.
    fake().script(Op::GetCommState, fails(31));
    EXPECT_EQ(Vakor_GetSerialPortPara(port, "Baud", value), 31);
    // The whole line is compared, and kDuration ends in the newline, so nothing at all may follow
    // the duration.
    EXPECT_EQ(TraceOutput::get().last_line(), std::string(kStamp) +
                                                  "Vakor_GetSerialPortPara port=" + std::to_string(port) +
                                                  " name=\"Baud\" -> 31 ERROR_GEN_FAILURE" + kDuration);
    close_fake_port(port);
}

// A time in microseconds since the start of 1970 in UTC, negative before it, and the text expected
// for it.
struct DateCase {
    std::int64_t microseconds;
    const char* text;
};

TEST(TraceTime, FormatsUtcDatesOfTheGregorianCalendar) {
    // Times before 1970 have to be rounded down, not toward zero: -1 is the last microsecond of
    // the second before, so 23:59:59 with .999999. The case in 2100 is day 47541, 59 days after 1
    // January: 31 for January and 28 for February.
    const DateCase cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
        {951'825'600'000'001, "2000-02-29T12:00:00.000001Z"},      // a leap day of a century divisible by 400
        {1'709'251'199'999'999, "2024-02-29T23:59:59.999999Z"},    // the leap day's last microsecond
        {4'107'542'400'000'000, "2100-03-01T00:00:00.000000Z"},    // 2100 has no 29 February
        {-2'208'988'800'000'000, "1900-01-01T00:00:00.000000Z"},   // before 1970
        {253'402'300'799'999'999, "9999-12-31T23:59:59.999999Z"},  // the last four-digit year
    };
    for (const DateCase& c : cases) {
        char out[32] = {};
        const std::size_t size = trace::format_utc(c.microseconds, out);
        // The text is built from the returned size and not from a terminator, so a wrong size
        // fails too. Each of these texts has 27 characters, which fit in the 32.
        EXPECT_EQ(std::string(out, size), c.text) << c.microseconds;
    }
}

// On Windows a trace path that names a device is refused before it is opened.
TEST(TraceDevicePaths, AreToldFromFilesByTheirText) {
    const std::pair<const char*, bool> cases[] = {
        {"C:\\Temp\\vakor-trace.log", false},
        {".\\trace.log", false},
        {"C:\\Temp\\console.log", false},  // only the exact names are devices
        {"C:\\Temp\\COM10", false},        // COM1..COM9 only
        {"C:\\Temp\\COM0.log", false},
        {"\\\\server\\share\\trace.log", false},
        {"\\\\.\\COM3", true},
        {"//./PhysicalDrive0", true},
        {"\\\\?\\C:\\trace.log", true},  // the long-path namespace: not for this
        {"C:\\Temp\\COM1", true},
        {"C:\\Temp\\com1.log", true},
        {"D:\\logs\\lpt9.txt.old", true},
        {"C:\\Temp\\NUL", true},
        {".\\Aux  .log", true},  // trailing spaces before the extension are dropped
        {"C:/Temp/CON", true},
        {".\\conout$", true},
        {"C:\\Temp\\COM1:", true},
    };
    for (const auto& [path, device] : cases) EXPECT_EQ(sys::is_device_path(path), device) << path;
}

}  // namespace
}  // namespace vakor::fake
