// SPDX-License-Identifier: MIT
// The POSIX layer, part one, through the library's open and close: what the line gets,
// exclusivity, refused settings, names, stray handles and descriptor hygiene.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

#include "VakorDLL.h"
#include "platform/reason.hpp"
#include "pty_fixture.hpp"

namespace vakor::test {
namespace {

using namespace sys;

// The calling thread's reason for the last failure (platform/reason.hpp).
std::string reason_now() {
    // Returning the array builds a std::string up to the first NUL, so the caller holds a copy
    // that a later failure on this thread cannot change.
    char text[sys::reason::kCapacity];
    sys::reason::get(text, sizeof text);
    return text;
}

// The tests tell an opened port from an error code by comparing with this value, so an open that
// fails has to return something below it.
constexpr std::int32_t kFirstPortHandle = 0x10000;

// parity and stop are the codes a DCB uses, not counts: stop 0 is one stop bit, 1 is one and a
// half and 2 is two. The defaults are therefore 9600 baud, no parity, one stop bit, eight data
// bits.
std::int32_t open_com1(std::uint32_t baud = 9600, std::uint8_t parity = 0, std::uint8_t stop = 0,
                       std::uint8_t bits = 8) {
    return Vakor_OpenSerialPort("COM1", baud, parity, stop, bits);
}

// Runs body in a child process and returns its exit status (or -1).
template <typename Body>
int in_child(Body body) {
    // A failed EXPECT in the child would never reach the parent's results, so body has to report
    // through its return value. Keep that within 0..255, since an exit status carries eight bits.
    const pid_t pid = fork();
    // _exit, not exit: the child must not run the parent's atexit handlers or flush its copy of
    // the parent's buffered output.
    if (pid == 0) _exit(body());
    int status = 0;
    // A child killed by a signal also ends here. -1 lies outside 0..255, so it cannot be taken for
    // a status that body returned.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class LayerOpen : public PtyTest {};

TEST_F(LayerOpen, HostileLineBecomesBinaryTransparent) {
    // A cooked, echoing line with flow control, CR/LF mapping and odd settings.
    termios hostile{};
    ASSERT_EQ(tcgetattr(pty_.slave(), &hostile), 0);
    hostile.c_iflag |= ICRNL | IXON | IXOFF | INLCR | ISTRIP | IMAXBEL | BRKINT;
    hostile.c_oflag |= OPOST | ONLCR | OCRNL;
    hostile.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    hostile.c_cflag &= ~static_cast<tcflag_t>(CLOCAL | CREAD);
    hostile.c_cflag |= HUPCL | CSTOPB;
    // With VMIN 0 and VTIME 5 a read gives up empty-handed after half a second. The open has to
    // replace both with 1 and 0, which is checked below.
    hostile.c_cc[VMIN] = 0;
    hostile.c_cc[VTIME] = 5;
    cfsetspeed(&hostile, B1200);
    tcsetattr(pty_.slave(), TCSANOW, &hostile);  // EINVAL is expected: the pty forces CS8

    const std::int32_t port = open_com1(19200, NOPARITY, ONESTOPBIT, 8);
    ASSERT_GE(port, kFirstPortHandle);
    const posix::Termios2 t = pty_.termios();
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | INLCR | IGNCR | ISTRIP | IMAXBEL | BRKINT | INPCK | PARMRK),
              0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG | IEXTEN), 0u);
    // Both bits must be set, so the masked value is compared with the whole mask; a test for
    // nonzero would pass with one of them missing.
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cflag & (HUPCL | CSTOPB), 0u);
    EXPECT_EQ(t.c_cc[posix::kVmin], 1);
    EXPECT_EQ(t.c_cc[posix::kVtime], 0);
    EXPECT_EQ(t.c_ospeed, 19200u);
    EXPECT_EQ(t.c_ispeed, 19200u);
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
}

// In expected, odd parity is PARODD, space is CMSPAR and mark is both. None and even both give 0,
// and one and a half stop bits give CSTOPB just as two do, so these flags alone cannot tell all
// the settings apart.
struct LineCase {
    std::uint32_t baud;
    std::uint8_t parity, stop, bits;
    tcflag_t expected;  // of PARODD | CMSPAR | CSTOPB, as the master sees them
};

class LineSettings : public PtyTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineSettings, ReachTheLineAndAreReportedBack) {
    const LineCase& c = GetParam();
    const std::int32_t port = open_com1(c.baud, c.parity, c.stop, c.bits);
    ASSERT_GE(port, kFirstPortHandle);
    const posix::Termios2 t = pty_.termios();
    // BOTHER in the CBAUD bits means the rate is the plain number in c_ospeed and c_ispeed, not
    // one of the fixed B codes. That is how a rate like 31337 can be set at all.
    EXPECT_EQ(t.c_cflag & posix::kCbaud, posix::kBother);
    EXPECT_EQ(t.c_ospeed, c.baud);
    EXPECT_EQ(t.c_ispeed, c.baud);
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR | CSTOPB), c.expected);

    // The DCB settles what the masked flags leave open: none against even parity, one and a half
    // against two stop bits, and the number of data bits.
    DCB dcb{};
    ASSERT_TRUE(GetCommState(handle_from_int(port), &dcb));
    EXPECT_EQ(dcb.BaudRate, c.baud);
    EXPECT_EQ(dcb.Parity, c.parity);
    EXPECT_EQ(dcb.StopBits, c.stop);
    EXPECT_EQ(dcb.ByteSize, c.bits);
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineSettings,
                         ::testing::Values(LineCase{250000, NOPARITY, ONESTOPBIT, 8, 0},
                                           LineCase{9600, ODDPARITY, ONESTOPBIT, 8, PARODD},
                                           LineCase{9600, EVENPARITY, ONESTOPBIT, 7, 0},
                                           LineCase{115200, MARKPARITY, TWOSTOPBITS, 8,
                                                    PARODD | CMSPAR | CSTOPB},
                                           LineCase{1200, SPACEPARITY, ONESTOPBIT, 6, CMSPAR},
                                           LineCase{300, NOPARITY, ONE5STOPBITS, 5, CSTOPB},
                                           LineCase{31337, EVENPARITY, TWOSTOPBITS, 6, CSTOPB},
                                           LineCase{3000000, NOPARITY, ONESTOPBIT, 8, 0}),
                         [](const auto& param_info) {
                             const LineCase& c = param_info.param;
                             // The parity code indexes the letters: 0 N, 1 O, 2 E, 3 M, 4 S.
                             // {9600, EVENPARITY, ONESTOPBIT, 7} becomes "9600_E_stop0_bits7".
                             // Parity in this table must stay within 0..4, and two cases must not
                             // give the same name.
                             return std::to_string(c.baud) + "_" + "NOEMS"[c.parity] + "_stop" +
                                    std::to_string(c.stop) + "_bits" + std::to_string(c.bits);
                         });

struct RefusedCase {
    std::uint32_t baud;
    std::uint8_t parity, stop, bits;
};

class RefusedSettings : public PtyTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSettings, GiveInvalidParameterAndLeaveNothingOpen) {
    const RefusedCase& c = GetParam();
    // Taken before the open, so that the comparison below shows whether the refused call reached
    // the line.
    const posix::Termios2 before = pty_.termios();
    EXPECT_EQ(open_com1(c.baud, c.parity, c.stop, c.bits), VAKOR_E_INVALID_PARAMETER);
    // rfind with position 0 can match at the start alone, so this asks whether the reason begins
    // with that text; which rule refused the setting is left open here.
    EXPECT_EQ(reason_now().rfind("the line cannot take ", 0), 0u) << reason_now();
    const posix::Termios2 after = pty_.termios();
    EXPECT_EQ(after.c_ospeed, before.c_ospeed);  // SetCommState changed nothing
    // Just the rate and these three bits are compared. Other modes that the open may have changed
    // before the refusal would not fail this test.
    EXPECT_EQ(after.c_cflag & (CSTOPB | PARODD | CMSPAR), before.c_cflag & (CSTOPB | PARODD | CMSPAR));
    const std::int32_t again = open_com1();  // nothing was left open or locked
    EXPECT_GE(again, kFirstPortHandle);
    EXPECT_EQ(Vakor_CloseSerialPort(again), 0);
}

// Parity 5 is the first code past the valid 0..4, data bits 4 and 9 lie just outside 5..8, and
// stop code 3 is one past two stop bits. Two stop bits with 5 data bits and one and a half with 8
// are valid codes in a refused combination.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedSettings,
                         ::testing::Values(RefusedCase{9600, 7, 0, 8}, RefusedCase{9600, 5, 0, 8},
                                           RefusedCase{9600, 0, 0, 9}, RefusedCase{9600, 0, 0, 4},
                                           RefusedCase{9600, 0, 0, 0}, RefusedCase{9600, 0, 3, 8},
                                           RefusedCase{9600, 0, TWOSTOPBITS, 5},
                                           RefusedCase{9600, 0, ONE5STOPBITS, 8}, RefusedCase{0, 0, 0, 8}),
                         [](const auto& param_info) {
                             const RefusedCase& c = param_info.param;
                             // Parity is printed as a number here, because codes 5 and 7 have no
                             // letter: the first case is "baud9600_parity7_stop0_bits8".
                             return "baud" + std::to_string(c.baud) + "_parity" + std::to_string(c.parity) +
                                    "_stop" + std::to_string(c.stop) + "_bits" + std::to_string(c.bits);
                         });

TEST_F(LayerOpen, SecondOpenIsRefusedThroughAnyLinkAndFromAnotherProcess) {
    // COM2 is a second link to the same slave, so the refusal has to go by the device and not by
    // the name it was opened under.
    dir_.link("COM2", pty_.slave_path());
    const std::int32_t port = open_com1();
    ASSERT_GE(port, kFirstPortHandle);
    EXPECT_EQ(open_com1(), VAKOR_E_PORT_UNAVAILABLE);
    EXPECT_EQ(Vakor_OpenSerialPort("COM2", 9600, 0, 0, 8), VAKOR_E_PORT_UNAVAILABLE);
    const int child = in_child([] { return open_com1() == VAKOR_E_PORT_UNAVAILABLE ? 0 : 1; });
    EXPECT_EQ(child, 0) << "another process opened the port";
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
    const std::int32_t again = Vakor_OpenSerialPort("COM2", 9600, 0, 0, 8);
    EXPECT_GE(again, kFirstPortHandle);
    EXPECT_EQ(Vakor_CloseSerialPort(again), 0);
}

TEST_F(LayerOpen, NobodyCanOpenThePortAfterTheClose) {
    // Becoming another user needs root, and TIOCEXCL does not keep a privileged process out, so
    // without the change of user the check would prove nothing.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    // The slave and the directory are opened up to all users, so that file permissions cannot be
    // what keeps nobody out.
    ASSERT_EQ(chmod(pty_.slave_path().c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::int32_t port = open_com1();
    ASSERT_GE(port, kFirstPortHandle);
    // While open, TIOCEXCL keeps a non-root opener out even without the lock.
    const int while_open = in_child([this] {
        // setuid runs in the child, so the test itself stays root. Status 2 means the change of
        // user failed, 1 that the open did not fail with EBUSY.
        if (setuid(65534) != 0) return 2;
        // A direct open goes round the layer and its lock, which leaves TIOCEXCL as the thing
        // under test. Asking for EBUSY tells it from a permission error.
        const int fd = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd < 0 && errno == EBUSY ? 0 : 1;
    });
    EXPECT_EQ(while_open, 0);
    ASSERT_EQ(Vakor_CloseSerialPort(port), 0);
    // The test still holds the slave open (as a device would): TIOCEXCL must be gone.
    const int after_close = in_child([] {
        if (setuid(65534) != 0) return 2;
        const std::int32_t p = open_com1();
        // The statuses name the step: 1 for an open that failed, 3 for a close that failed.
        if (p < kFirstPortHandle) return 1;
        return Vakor_CloseSerialPort(p) == 0 ? 0 : 3;
    });
    EXPECT_EQ(after_close, 0);
}

TEST_F(LayerOpen, MissingOrNonTerminalDeviceIsUnavailable) {
    const int before = open_descriptors();
    const std::string file = dir_.path() + "/plain";
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    dir_.link("COM3", file);
    dir_.link("COM4", dir_.path() + "/nothing-here");
    dir_.link("COM5", "/dev/null");
    // Each with its reason: the path (or the name) and what is wrong with it.
    const std::pair<const char*, const char*> cases[] = {
        {"COM9", "/COM9: no such file or directory"},
        {"COM3", "/COM3: not a terminal"},
        {"COM4", "/COM4: a link to "},
        {"COM5", "/COM5: not a terminal"},
        {"COM1/x", "COM1/x: a name with a '/' never leads to a device"},
        {"COM1x", "/COM1x: no such file or directory"},
        {"COM 7", "/COM 7: no such file or directory"},
    };
    // The reason is searched for the text, not compared whole, because the directory in front of
    // it differs from run to run.
    for (const auto& [name, why] : cases) {
        EXPECT_EQ(Vakor_OpenSerialPort(name, 9600, 0, 0, 8), VAKOR_E_PORT_UNAVAILABLE) << name;
        EXPECT_NE(reason_now().find(why), std::string::npos) << name << ": " << reason_now();
    }
    EXPECT_TRUE(descriptors_back_to(before)) << "a failed open left a descriptor";
    unlink(file.c_str());
}

TEST(LayerNames, NamesThatDoNotResolveGiveTheMappedError) {
    unsetenv("VAKOR_COM_DIR");
    // Names that pass the library's check but are not the exact COMn of a device: they
    // must not reach the file system (and no test touches a real /dev/ttyS*).
    std::string very_long = "COM1" + std::string(9996, 'x');
    // A lenient number parser would read "07" and "+7" as 7, so these show that the name has to
    // match exactly. very_long is 4 + 9996 = 10000 characters.
    for (const std::string& name : {std::string("COM1x"), std::string("COM 7"), std::string("COM07"),
                                    std::string("COM+7"), std::string("COM1/"), very_long}) {
        // The size is printed instead of the name, so that a failure does not put 10000 characters
        // in the output.
        EXPECT_EQ(Vakor_OpenSerialPort(name.c_str(), 9600, 0, 0, 8), VAKOR_E_PORT_UNAVAILABLE) << name.size();
        EXPECT_NE(reason_now().find(name.find('/') != std::string::npos
                                        ? ": a name with a '/' never leads to a device"
                                        : ": no device of this name (without VAKOR_COM_DIR only COM1..COM256)"),
                  std::string::npos)
            << reason_now();
    }
    ComDir dir;  // with a directory: too long for a path, or with '/'
    EXPECT_EQ(Vakor_OpenSerialPort(very_long.c_str(), 9600, 0, 0, 8), VAKOR_E_PORT_UNAVAILABLE);
    EXPECT_NE(reason_now().find(": too long for a path in VAKOR_COM_DIR"), std::string::npos) << reason_now();
    EXPECT_EQ(Vakor_OpenSerialPort("COM1/../COM1", 9600, 0, 0, 8), VAKOR_E_PORT_UNAVAILABLE);
}

TEST_F(LayerOpen, ClosingTwiceGivesInvalidHandle) {
    const std::int32_t port = open_com1();
    ASSERT_GE(port, kFirstPortHandle);
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
    EXPECT_EQ(Vakor_CloseSerialPort(port), VAKOR_E_INVALID_HANDLE);
}

TEST_F(LayerOpen, StrayHandlesCloseNothing) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const std::int32_t port = open_com1();
    ASSERT_GE(port, kFirstPortHandle);
    // The small numbers and the pipe and pty descriptors would do harm if a handle were ever used
    // as a descriptor. port + 1 has not been given out, and port + 1024 shares its low ten bits
    // with the open port.
    for (std::int32_t stray : {0, 1, 2, -1, pipe_fds[0], pipe_fds[1], pty_.master(), pty_.slave(), 12345,
                               kFirstPortHandle - 1, port + 1, port + 1024, 0x7FFFFFFF, -1020, INT32_MIN}) {
        EXPECT_EQ(Vakor_CloseSerialPort(stray), VAKOR_E_INVALID_HANDLE) << stray;
    }
    for (int fd : {0, 1, 2}) EXPECT_NE(fcntl(fd, F_GETFD), -1) << fd;
    // Bytes that pass through the pipe show that both ends are still open and still joined. The
    // ASSERT comes first because a read from an empty pipe would block.
    ASSERT_EQ(write(pipe_fds[1], "ok", 2), 2);
    char got[2] = {};
    EXPECT_EQ(read(pipe_fds[0], got, 2), 2);
    EXPECT_EQ(std::memcmp(got, "ok", 2), 0);
    EXPECT_NE(fcntl(pty_.master(), F_GETFD), -1);
    DCB dcb{};
    EXPECT_TRUE(GetCommState(handle_from_int(port), &dcb)) << "the open port was touched";
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST_F(LayerOpen, HandlesAreNeverReused) {
    std::int32_t previous = 0;
    for (int i = 0; i < 20; ++i) {
        const std::int32_t port = open_com1();
        ASSERT_GE(port, kFirstPortHandle);
        // Strictly rising values mean that a handle kept after its close cannot come to name a
        // port opened later.
        EXPECT_GT(port, previous);
        previous = port;
        EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
    }
}

TEST_F(LayerOpen, ThousandCyclesLeaveNoDescriptorBehind) {
    const int before = open_descriptors();
    for (int i = 0; i < 1000; ++i) {
        // Of the 1000 rounds, 100 each go to a refused parity (i ending in 3), a name with no link
        // (7) and a second open of a busy port (5). Failed opens are thus mixed with 800
        // successful ones, and a descriptor lost on any of these paths shows in the count at the
        // end.
        if (i % 10 == 3) {
            EXPECT_EQ(open_com1(9600, 7), VAKOR_E_INVALID_PARAMETER);
            continue;
        }
        if (i % 10 == 7) {
            EXPECT_EQ(Vakor_OpenSerialPort("COM8", 9600, 0, 0, 8), VAKOR_E_PORT_UNAVAILABLE);
            continue;
        }
        const std::int32_t port = open_com1(i % 2 == 0 ? 9600 : 250000);
        ASSERT_GE(port, kFirstPortHandle) << i;
        if (i % 10 == 5) {
            EXPECT_EQ(open_com1(), VAKOR_E_PORT_UNAVAILABLE);
        }
        ASSERT_EQ(Vakor_CloseSerialPort(port), 0) << i;
    }
    EXPECT_TRUE(descriptors_back_to(before));
}

}  // namespace
}  // namespace vakor::test
