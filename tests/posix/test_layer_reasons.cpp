// SPDX-License-Identifier: MIT
// The POSIX layer's reason for each kind of failure (platform/reason.hpp), as the trace shows
// it: the path and what the system said, who holds a port in use, the rule that refused a
// setting, the step that found the line gone.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "VakorDLL.h"
#include "platform/reason.hpp"
#include "pty_fixture.hpp"

namespace vakor::test {
namespace {

// Read this on the thread that made the failing call and before its next failure, which would
// replace the text.
std::string reason_now() {
    char text[sys::reason::kCapacity];
    sys::reason::get(text, sizeof text);
    return text;
}

// The kernel keeps at most 15 characters of a program's name, so one called test_layer_reasons
// reads as "test_layer_reas". Reading it from /proc gives the same shortened form that the reason
// is expected to show. The result is empty if the file cannot be read.
std::string own_name() {
    char name[64] = {};
    FILE* f = std::fopen("/proc/self/comm", "r");
    if (f != nullptr) {
        // After a read error the contents of the array are not defined, so it is made an empty
        // string again.
        if (std::fgets(name, sizeof name, f) == nullptr) name[0] = '\0';
        std::fclose(f);
    }
    std::string text = name;
    // The kernel ends the name with a newline, which the reason does not contain.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

struct ReasonCase {
    const char* name;
    // Sets the failure up in the fixture's directory and makes the failing call; returns its result.
    std::function<std::int32_t(ComDir& dir, Pty& pty)> call;
    std::int32_t result;
    // The reason; {dir} stands for the directory of links, {pid} and {comm} for this process.
    std::string reason;
};
// GoogleTest prints a parameter through this operator. The suite has no name generator, so its
// tests are numbered, and this is what puts a readable name beside the number.
std::ostream& operator<<(std::ostream& os, const ReasonCase& c) {
    return os << c.name;
}

class FailureReasons : public PtyTest, public ::testing::WithParamInterface<ReasonCase> {};

std::string replaced(std::string text, const std::string& name, const std::string& value) {
    // The search resumes behind the inserted value, so a value that contains the placeholder is
    // not expanded again. With {dir} as "/tmp/a", a match at 0 continues from 6 and still finds a
    // second {dir}. name must not be empty, as an empty string matches everywhere and the loop
    // would not end.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    return text;
}

TEST_P(FailureReasons, NameThePathAndWhatTheSystemSaid) {
    // If the failing call set no reason, this text would still be there and the comparison would
    // fail, instead of matching something an earlier test left.
    sys::reason::set("left over from before");
    EXPECT_EQ(GetParam().call(dir_, pty_), GetParam().result);
    // The table is built before the directory exists, so its placeholders are filled in here, once
    // the fixture has one.
    std::string want = replaced(GetParam().reason, "{dir}", dir_.path());
    want = replaced(want, "{pid}", std::to_string(getpid()));
    want = replaced(want, "{comm}", own_name());
    // The whole text is compared, so a change to the wording of a reason has to be made in the
    // table as well.
    EXPECT_EQ(reason_now(), want);
}

std::int32_t open_named(const char* name, std::uint8_t stop = 0, std::uint8_t bits = 8) {
    return Vakor_OpenSerialPort(name, 9600, 0, stop, bits);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FailureReasons,
    ::testing::Values(
        ReasonCase{"missing",
                   [](ComDir&, Pty&) { return open_named("COM9"); },
                   VAKOR_E_PORT_UNAVAILABLE,
                   "{dir}/COM9: no such file or directory"},
        ReasonCase{"link_to_nothing",
                   [](ComDir& dir, Pty&) {
                       dir.link("COM4", dir.path() + "/nothing-here");
                       return open_named("COM4");
                   },
                   VAKOR_E_PORT_UNAVAILABLE,
                   "{dir}/COM4: a link to {dir}/nothing-here, which does not exist"},
        ReasonCase{"regular_file",
                   [](ComDir& dir, Pty&) {
                       const std::string file = dir.path() + "/plain";
                       close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
                       dir.link("COM3", file);
                       return open_named("COM3");
                   },
                   VAKOR_E_PORT_UNAVAILABLE,
                   "{dir}/COM3: not a terminal"},
        ReasonCase{"device_not_a_terminal",
                   [](ComDir& dir, Pty&) {
                       dir.link("COM5", "/dev/null");
                       return open_named("COM5");
                   },
                   VAKOR_E_PORT_UNAVAILABLE,
                   "{dir}/COM5: not a terminal"},
        ReasonCase{"directory",
                   [](ComDir& dir, Pty&) {
                       dir.link("COM6", "/");
                       return open_named("COM6");
                   },
                   VAKOR_E_PORT_UNAVAILABLE,
                   "{dir}/COM6: a directory, not a device"},
        ReasonCase{"in_use_names_the_holder",
                   [](ComDir&, Pty&) {
                       // Both opens come from this process, so the holder that the second one
                       // names is the test itself, and {pid} and {comm} can be filled in from
                       // here.
                       const std::int32_t first = open_named("COM1");
                       EXPECT_GT(first, 0);
                       const std::int32_t second = open_named("COM1");
                       // The reason is the second open's; the close succeeds and leaves it.
                       EXPECT_EQ(Vakor_CloseSerialPort(first), 0);
                       return second;
                   },
                   VAKOR_E_PORT_UNAVAILABLE,
                   "{dir}/COM1: in use: locked by process {pid} ({comm})"},
        ReasonCase{"line_rule",
                   [](ComDir&, Pty&) { return open_named("COM1", sys::ONE5STOPBITS, 8); },
                   VAKOR_E_INVALID_PARAMETER,
                   "the line cannot take one and a half stop bits without 5 data bits"},
        ReasonCase{"line_rule_on_set",
                   [](ComDir&, Pty&) {
                       const std::int32_t port = open_named("COM1");
                       // "5N2" is five data bits, no parity and two stop bits. The same kind of
                       // rule that makes an open return VAKOR_E_INVALID_PARAMETER gives
                       // VAKOR_E_SETTINGS here, where the port is already open.
                       const std::int32_t result = Vakor_SetSerialPortPara(port, "Frame", "5N2");
                       // The reason is read after the whole lambda has returned, so this close
                       // must succeed without touching it.
                       EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
                       return result;
                   },
                   VAKOR_E_SETTINGS,
                   "the line cannot take two stop bits with 5 data bits"},
        ReasonCase{"line_gone_under_a_receive",
                   [](ComDir&, Pty& pty) {
                       const std::int32_t port = open_named("COM1");
                       // The hang-up has to come after the open: the case is about a receive that
                       // finds the line gone, not about an open that fails.
                       pty.hang_up();
                       std::uint8_t buffer[16];
                       const std::int32_t result = Vakor_Receive(port, buffer, sizeof buffer);
                       Vakor_CloseSerialPort(port);
                       return result;
                   },
                   1167,
                   "the line hung up (the device is gone, or the other end closed)"}));

// This stands outside the table because the cases there run with a directory of links. Without
// one, the reason starts with the bare name and not with a path.
TEST(FailureReasonsWithoutDirectory, ANameThatIsNoDevice) {
    unsetenv("VAKOR_COM_DIR");
    EXPECT_EQ(Vakor_OpenSerialPort("COM1x", 9600, 0, 0, 8), VAKOR_E_PORT_UNAVAILABLE);
    EXPECT_EQ(reason_now(), "COM1x: no device of this name (without VAKOR_COM_DIR only COM1..COM256)");
}

}  // namespace
}  // namespace vakor::test
