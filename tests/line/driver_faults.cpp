// What the library does on real kernel serial drivers where they differ from a pty: the
// settings each driver takes or refuses, a held line and the close, the drain wait, the
// exclusive open and the low-latency mode.
//
// Run where the port is a real tty (a virtual machine, or real hardware), as root unless a
// case says otherwise, with:
//   VAKOR_COM_DIR        a directory with COM1 linked to the library's end of the line
//   VAKOR_LINE_DRIVER    8250, ftdi or acm: which table and which cases apply
//   VAKOR_LINE_FAR       the far end's device when it is a tty of this machine (acm: the
//                        gadget's ttyGS0); unset when the far end is elsewhere and reads
//   VAKOR_LINE_USER      uid:gid of a user in the port's group, for the non-root cases
// A case for another driver, or one needing what is not set, is skipped.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VakorDLL.h"
#include "platform/posix/termios2.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::string driver() {
    return env("VAKOR_LINE_DRIVER");
}

// The device COM1 leads to, for the test's own looks at the line.
std::string port_path() {
    return env("VAKOR_COM_DIR") + "/COM1";
}

#define REQUIRE_DRIVER(...)                                                        \
    do {                                                                           \
        bool wanted_driver = false;                                                \
        for (const char* d : {__VA_ARGS__}) wanted_driver |= driver() == d;        \
        if (!wanted_driver) GTEST_SKIP() << "not for driver '" << driver() << "'"; \
    } while (0)

// The far end's tty of this machine, raw, or -1 when the far end is elsewhere.
int open_far_end() {
    const std::string path = env("VAKOR_LINE_FAR");
    if (path.empty()) return -1;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL;
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

std::string get_para(int32_t port, const char* name) {
    char value[VAKOR_PARA_SIZE] = {};
    if (Vakor_GetSerialPortPara(port, name, value) != 0) return "?";
    return value;
}

// ---- settings ---------------------------------------------------------------------------

enum Outcome : char { A = 'A', R = 'R' };  // applied, or refused with the line as it was

// One row per rate at 8N1; the column is the driver's expected outcome. The 8250 runs
// baud_base / round(baud_base / rate) with baud_base 115200; the emulated FTDI is an FT232BM
// (bcdDevice 0x0400) with its 3 MHz divisors; cdc-acm passes the rate on to the device end
// (which in the gadget cannot see it) and reads back what was asked.
struct RateCase {
    uint32_t baud;
    Outcome uart8250, ftdi, acm;
};
const RateCase kRates[] = {
    {300, A, A, A},     {1200, A, A, A},    {9600, A, A, A},    {19200, A, A, A},
    {38400, A, A, A},   {57600, A, A, A},   {115200, A, A, A},   // ftdi runs 115384
    {230400, R, A, A},                                           // 8250: above baud_base
    {50, A, R, A},                                               // ftdi: divisor too large
    {12345, R, A, A},                                            // 8250 runs 12800
    {31250, R, A, A},                                            // 8250 runs 28800
    {100000, R, A, A},                                           // 8250 runs 115200
    {250000, R, A, A},  {1000000, R, A, A}, {2500000, R, R, A},  // ftdi: no divisor 1.2
    {3000000, R, A, A},
};

Outcome expected(const RateCase& c) {
    return driver() == "8250" ? c.uart8250 : driver() == "ftdi" ? c.ftdi : c.acm;
}

// The port's rate as the kernel holds it, through a second descriptor (root passes the
// exclusive open): what the line really was left at.
uint32_t kernel_rate() {
    const int fd = open(port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    vakor::posix::Termios2 t{};
    const int got = ioctl(fd, vakor::posix::kTcgets2, &t);
    close(fd);
    return got == 0 ? t.c_ospeed : 0;
}

TEST(DriverSettings, EachRateIsAppliedOrRefusedLeavingTheLineAsItWas) {
    REQUIRE_DRIVER("8250", "ftdi", "acm");
    for (const RateCase& c : kRates) {
        SCOPED_TRACE("baud " + std::to_string(c.baud));
        const int32_t port = Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8);
        ASSERT_GT(port, 0);
        const std::string baud = std::to_string(c.baud);
        const int32_t result = Vakor_SetSerialPortPara(port, "Baud", baud.c_str());
        if (expected(c) == A) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(get_para(port, "Baud"), baud);
        } else {
            EXPECT_EQ(result, VAKOR_E_SETTINGS);
            EXPECT_EQ(get_para(port, "Baud"), "9600");
            EXPECT_EQ(kernel_rate(), 9600u);
        }
        EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
        // The same rate at the open: refused there with -1036, nothing left open.
        const int32_t opened = Vakor_OpenSerialPort("COM1", c.baud, 0, 0, 8);
        if (expected(c) == A) {
            EXPECT_GT(opened, 0);
        } else {
            EXPECT_EQ(opened, VAKOR_E_INVALID_PARAMETER);
        }
        if (opened > 0) {
            EXPECT_EQ(Vakor_CloseSerialPort(opened), 0);
        }
    }
}

// Frames at 9600, opened with each: 5 to 8 data bits, parity N/O/E/M/S, one stop bit and
// two (one and a half with 5 data bits). FTDI chips frame 7 or 8 data bits only. QEMU's
// FTDI refuses mark and space where real chips take them (its driver logs "FAILED to set"
// and reads them back): the library cannot see that, and the table records the read-back.
TEST(DriverSettings, EachFrameIsAppliedOrRefused) {
    REQUIRE_DRIVER("8250", "ftdi", "acm");
    const char kParity[] = "NOEMS";
    for (uint8_t bits = 5; bits <= 8; ++bits) {
        for (uint8_t parity = 0; parity <= 4; ++parity) {
            for (uint8_t stop : {uint8_t{0}, static_cast<uint8_t>(bits == 5 ? 1 : 2)}) {
                const std::string frame = std::to_string(bits) + kParity[parity] +
                                          (stop == 0   ? "1"
                                           : stop == 1 ? "1.5"
                                                       : "2");
                SCOPED_TRACE(frame);
                const bool refused = driver() == "ftdi" && bits < 7;
                const int32_t port = Vakor_OpenSerialPort("COM1", 9600, parity, stop, bits);
                if (refused) {
                    EXPECT_EQ(port, VAKOR_E_INVALID_PARAMETER);
                } else {
                    ASSERT_GT(port, 0);
                    EXPECT_EQ(get_para(port, "Frame"), frame);
                }
                if (port > 0) {
                    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
                }
            }
        }
    }
    // Through "Frame" on an open port: a refused frame leaves the port's frame as it was.
    const int32_t port = Vakor_OpenSerialPort("COM1", 9600, 2, 0, 7);
    ASSERT_GT(port, 0);
    EXPECT_EQ(Vakor_SetSerialPortPara(port, "Frame", "5N1"), driver() == "ftdi" ? VAKOR_E_SETTINGS : 0);
    EXPECT_EQ(get_para(port, "Frame"), driver() == "ftdi" ? "7E1" : "5N1");
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
}

// ---- transmit and its drain wait --------------------------------------------------------

// Reads and drops what arrives on a local far end until stopped.
class FarReader {
public:
    explicit FarReader(int fd) : fd_(fd) {
        if (fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~FarReader() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    size_t received() const { return received_; }

private:
    void run() {
        char buffer[4096];
        while (!stop_) {
            pollfd_wait();
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0) received_ += static_cast<size_t>(n);
        }
    }
    void pollfd_wait() {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd_, &set);
        timeval tv{0, 20000};
        select(fd_ + 1, &set, nullptr, nullptr, &tv);
        if (!FD_ISSET(fd_, &set)) usleep(0);
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> received_{0};
    std::thread thread_;
};

// A transmit whose bytes reach a far end that reads returns its count, in about its wire
// time: the drain wait never sleeps longer than the wire time of the call's own bytes,
// whatever the driver's queue figure says (cdc-acm counts a whole USB transfer in flight).
TEST(DriverTransmit, BytesThatReachTheFarEndReturnTheirCountPromptly) {
    REQUIRE_DRIVER("8250", "ftdi", "acm");
    const int far = open_far_end();
    if (driver() == "acm") {
        ASSERT_GE(far, 0) << "VAKOR_LINE_FAR";
    }
    {
        FarReader reader(far);
        struct Case {
            const char* baud;
            uint32_t count;
            double bound_ms;  // wire time plus a generous margin for a loaded guest
        };
        for (const Case& c : {Case{"9600", 16, 500}, Case{"115200", 256, 400}}) {
            SCOPED_TRACE(std::string(c.baud) + " baud, " + std::to_string(c.count) + " bytes");
            const int32_t port = Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8);
            ASSERT_GT(port, 0);
            ASSERT_EQ(Vakor_SetSerialPortPara(port, "Baud", c.baud), 0);
            std::vector<uint8_t> data(c.count, 0x55);
            for (int i = 0; i < 8; ++i) {
                const auto start = Clock::now();
                EXPECT_EQ(Vakor_Transmit(port, data.data(), c.count), static_cast<int32_t>(c.count))
                    << "call " << i;
                EXPECT_LT(ms_since(start), c.bound_ms) << "call " << i;
            }
            EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
        }
    }
    if (far >= 0) close(far);
}

// Reads what a local far end still holds until it has been quiet for 300 ms, so that bytes
// a held case left in the line do not reach the next case.
void drain(int fd) {
    if (fd < 0) return;
    char buffer[4096];
    auto quiet_since = Clock::now();
    while (ms_since(quiet_since) < 300) {
        if (read(fd, buffer, sizeof buffer) > 0) {
            quiet_since = Clock::now();
        } else {
            usleep(10000);
        }
    }
}

// ---- a held line and the close ----------------------------------------------------------

int queued_output(int fd) {
    int queued = -1;
    ioctl(fd, TIOCOUTQ, &queued);
    return queued;
}

// Transmits until the line holds a transmit back to its bound; returns the port (the
// result of the last transmit in result).
int32_t hold_the_line(int32_t& result) {
    const int32_t port = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
    if (port <= 0) return port;
    std::vector<uint8_t> data(4096, 0xA5);
    for (int i = 0; i < 400; ++i) {
        result = Vakor_Transmit(port, data.data(), static_cast<uint32_t>(data.size()));
        if (result != static_cast<int32_t>(data.size())) break;
    }
    return port;
}

// Sets the port's closing_wait (centiseconds, or ASYNC_CLOSING_WAIT_NONE); root only.
bool set_closing_wait(unsigned short wait) {
    const int fd = open(port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    serial_struct serial{};
    bool ok = ioctl(fd, TIOCGSERIAL, &serial) == 0;
    serial.closing_wait = wait;
    ok = ok && ioctl(fd, TIOCSSERIAL, &serial) == 0;
    close(fd);
    return ok;
}

// A far end that stops reading: the transmit ends at its bound with -1030, the cancelled
// write's unsent bytes are discarded, and the close returns at once.
TEST(DriverHeldLine, TransmitEndsAtItsBoundAndTheCloseDoesNotWait) {
    REQUIRE_DRIVER("8250", "acm");   // on ftdi_sio a held line freezes QEMU's whole guest
    const int far = open_far_end();  // held open, never read
    if (driver() == "acm") {
        ASSERT_GE(far, 0) << "VAKOR_LINE_FAR";
    }
    int32_t result = 0;
    const int32_t port = hold_the_line(result);
    ASSERT_GT(port, 0);
    EXPECT_EQ(result, VAKOR_E_TIMEOUT);
    if (driver() == "8250") {
        // TCOFLUSH empties the 8250's queue: nothing of the cancelled write is left to go out.
        const int look = open(port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(look, 0);
        EXPECT_EQ(queued_output(look), 0);
        close(look);
    }
    const auto start = Clock::now();
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
    EXPECT_LT(ms_since(start), 1000.0);
    drain(far);
    if (far >= 0) close(far);
    // The port opens again at once.
    const int32_t again = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
    EXPECT_GT(again, 0);
    if (again > 0) {
        EXPECT_EQ(Vakor_CloseSerialPort(again), 0);
    }
}

// Runs body in a child process as the non-root user of VAKOR_LINE_USER; its exit status.
template <typename Body>
int as_user(Body body) {
    const std::string user = env("VAKOR_LINE_USER");
    const auto colon = user.find(':');
    const uid_t uid = static_cast<uid_t>(std::stoul(user.substr(0, colon)));
    const gid_t gid = static_cast<gid_t>(std::stoul(user.substr(colon + 1)));
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// The close after a held transmit, as a user without CAP_SYS_ADMIN: the 8250's flush
// empties its queue, so the close is prompt; on cdc-acm the flush leaves the USB transfers
// in flight, the hang-up is refused, and the kernel's close waits up to the port's
// closing_wait. Root setting closing_wait to none (setserial or TIOCSSERIAL) mends that;
// the library never changes it. Exit status: the close's time in tenths of a second.
TEST(DriverHeldLine, CloseAsAUserWaitsOnlyForTheClosingWaitOfACdcAcmPort) {
    REQUIRE_DRIVER("8250", "acm");
    if (env("VAKOR_LINE_USER").empty()) GTEST_SKIP() << "VAKOR_LINE_USER";
    const auto held_close = [] {
        const int far = open_far_end();
        int32_t result = 0;
        const int32_t port = hold_the_line(result);
        if (port <= 0 || result != VAKOR_E_TIMEOUT) return 99;
        const auto start = Clock::now();
        if (Vakor_CloseSerialPort(port) != 0) return 98;
        const int tenths = static_cast<int>(ms_since(start) / 100);
        drain(far);
        if (far >= 0) close(far);
        return tenths;
    };
    if (driver() == "8250") {
        EXPECT_LT(as_user(held_close), 10);
        return;
    }
    constexpr unsigned short kTwoSeconds = 200;
    constexpr unsigned short kDefault = 3000;
    ASSERT_TRUE(set_closing_wait(kTwoSeconds));
    const int waited = as_user(held_close);
    EXPECT_GE(waited, 15);  // the kernel's wait: about 2 s
    EXPECT_LT(waited, 60);
    ASSERT_TRUE(set_closing_wait(ASYNC_CLOSING_WAIT_NONE));
    EXPECT_LT(as_user(held_close), 10);
    EXPECT_TRUE(set_closing_wait(kDefault));
}

// ---- exclusive open, low latency, far end closed ----------------------------------------

TEST(DriverOpen, ASecondOpenIsRefusedAlsoForRootAndTheUserOpensAfterTheClose) {
    REQUIRE_DRIVER("8250", "ftdi", "acm");
    const int32_t port = Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8);
    ASSERT_GT(port, 0);
    EXPECT_EQ(Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8), VAKOR_E_PORT_UNAVAILABLE);
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
    if (env("VAKOR_LINE_USER").empty()) return;
    EXPECT_EQ(as_user([] {
                  const int32_t p = Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8);
                  if (p <= 0) return 1;
                  const int second = Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8);
                  Vakor_CloseSerialPort(p);
                  const int32_t again = Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8);
                  if (again <= 0) return 3;
                  Vakor_CloseSerialPort(again);
                  return second == VAKOR_E_PORT_UNAVAILABLE ? 0 : 2;
              }),
              0);
}

std::string latency_timer() {
    const std::string path = "/sys/class/tty/ttyUSB0/device/latency_timer";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    char text[16] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 ? std::string(text, static_cast<size_t>(n) - 1) : "?";
}

// ftdi_sio's low-latency mode (latency timer 1 ms) for a user, put back at the close.
TEST(DriverOpen, LowLatencyTakesEffectForAUserAndIsPutBackAtTheClose) {
    REQUIRE_DRIVER("ftdi");
    if (env("VAKOR_LINE_USER").empty()) GTEST_SKIP() << "VAKOR_LINE_USER";
    const std::string before = latency_timer();
    ASSERT_NE(before, "1");
    EXPECT_EQ(as_user([] {
                  const int32_t p = Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8);
                  if (p <= 0) return 1;
                  const bool low = latency_timer() == "1";
                  Vakor_CloseSerialPort(p);
                  return low ? 0 : 2;
              }),
              0);
    EXPECT_NE(latency_timer(), "1");
}

// cdc-acm with its far end closed (DCD low): the open returns at once, and transfers work
// once the far end opens.
TEST(DriverOpen, OpenWithTheFarEndClosedReturnsAtOnce) {
    REQUIRE_DRIVER("acm");
    const auto start = Clock::now();
    const int32_t port = Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8);
    ASSERT_GT(port, 0);
    EXPECT_LT(ms_since(start), 500.0);
    const int far = open_far_end();
    ASSERT_GE(far, 0);
    const uint8_t hello[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(Vakor_Transmit(port, hello, sizeof hello), 3);
    uint8_t got[8] = {};
    size_t have = 0;
    for (int i = 0; i < 50 && have < 3; ++i) {
        const ssize_t n = read(far, got + have, sizeof got - have);
        if (n > 0) have += static_cast<size_t>(n);
        if (have < 3) usleep(20000);
    }
    EXPECT_EQ(have, 3u);
    EXPECT_EQ(std::memcmp(got, hello, 3), 0);
    const uint8_t back[] = {0xFE, 0x00};
    EXPECT_EQ(write(far, back, sizeof back), 2);
    uint8_t in[8] = {};
    EXPECT_EQ(Vakor_Receive(port, in, sizeof in), 2);
    EXPECT_EQ(in[0], 0xFE);
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
    close(far);
}

}  // namespace
