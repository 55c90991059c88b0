// SPDX-License-Identifier: MIT
// What the library does where real drivers differ from a pty: the settings each driver
// applies or refuses (tables in drivers.cpp), the transmit's drain wait, a held line and
// the close, the exclusive open, the low-latency mode, and an adapter pulled out.
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "line_fixture.hpp"
#include "platform/posix/termios2.hpp"
#include "platform/reason.hpp"
#include "rig.hpp"
#include "sim/line.hpp"
#include "sim/replies.hpp"

namespace vakor::line {
namespace {

bool is_root() {
    return geteuid() == 0;
}

std::string get_para(std::int32_t port, const char* name) {
    char value[VAKOR_PARA_SIZE] = {};
    if (Vakor_GetSerialPortPara(port, name, value) != 0) return "?";
    return value;
}

// A second descriptor on the library's end (root passes the exclusive open), for looks at
// what the kernel holds: its rate, its output queue, its serial_struct.
class Peek {
public:
    Peek() : fd_(::open(ends().lib.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Peek() {
        if (fd_ >= 0) ::close(fd_);
    }
    Peek(const Peek&) = delete;
    Peek& operator=(const Peek&) = delete;
    bool ok() const { return fd_ >= 0; }
    std::uint32_t rate() const {
        posix::Termios2 t{};
        return ioctl(fd_, posix::kTcgets2, &t) == 0 ? t.c_ospeed : 0;
    }
    int queued() const {
        int n = -1;
        return ioctl(fd_, TIOCOUTQ, &n) == 0 ? n : -1;
    }
    bool set_closing_wait(unsigned short centiseconds) const {
        serial_struct serial{};
        if (ioctl(fd_, TIOCGSERIAL, &serial) != 0) return false;
        serial.closing_wait = centiseconds;
        return ioctl(fd_, TIOCSSERIAL, &serial) == 0;
    }
    bool set_low_latency(bool on) const {
        serial_struct serial{};
        if (ioctl(fd_, TIOCGSERIAL, &serial) != 0) return false;
        const int flag = static_cast<int>(ASYNC_LOW_LATENCY);
        serial.flags = on ? serial.flags | flag : serial.flags & ~flag;
        return ioctl(fd_, TIOCSSERIAL, &serial) == 0;
    }

private:
    int fd_;
};

// ---- the oracle: what the emulated chip was programmed with -----------------------------

// The number after `key` in the last trace line that has it; -1 when none has. (Rates are
// read from the trace rather than matched: a chip runs them within its divisors' reach.)
long last_traced(const std::vector<std::string>& lines, const std::string& key) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const auto at = line->find(key);
        if (at != std::string::npos) return std::strtol(line->c_str() + at + key.size(), nullptr, 10);
    }
    return -1;
}

// The rate the driver's chip was last programmed with in these trace lines; -1 when it
// was not.
long traced_rate(const Driver& driver, const std::vector<std::string>& lines) {
    if (driver.rate_in_trace == nullptr)
        return std::max(last_traced(lines, "baudrate="), last_traced(lines, "baud rate "));
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const long rate = driver.rate_in_trace(*line);
        if (rate >= 0) return rate;
    }
    return -1;
}

bool within_two_percent(long run, std::uint32_t asked) {
    const double off = static_cast<double>(run) - asked;
    return off <= asked * 0.02 && -off <= asked * 0.02;
}

// ---- settings ---------------------------------------------------------------------------

const std::uint32_t kRates[] = {300, 1200,  9600,  19200,  38400,  57600,   115200,  230400,
                                50,  12345, 31250, 100000, 250000, 1000000, 2500000, 3000000};

// The reason the layer gave for the refusal just made: there is one, and it names the
// driver's rule where the layer has one.
void expect_refusal_reason(const Driver& driver) {
    char text[sys::reason::kCapacity];
    sys::reason::get(text, sizeof text);
    EXPECT_NE(text[0], '\0') << "no reason given";
    EXPECT_EQ(std::string(text).rfind(driver.refusal_reason, 0), 0u) << text;
}

class Settings : public LineTest {
protected:
    bool refused(std::uint32_t rate) const {
        const auto& r = driver().refused_rates;
        return std::find(r.begin(), r.end(), rate) != r.end();
    }
    bool oracle() const { return driver().oracle != nullptr && Rig::instance().available(); }
};

// Each rate at 8N1 is applied (and the chip runs it within 2 %) or refused with the line
// left as it was (the chip not touched): never accepted and run at something else.
TEST_F(Settings, EachRateIsAppliedOrRefused) {
    std::vector<std::uint32_t> rates(std::begin(kRates), std::end(kRates));
    rates.insert(rates.end(), driver().edge_rates.begin(), driver().edge_rates.end());
    for (const std::uint32_t rate : rates) {
        SCOPED_TRACE("baud " + std::to_string(rate));
        open({9600, "8N1"});
        const std::string text = std::to_string(rate);
        const int before = oracle() ? Rig::instance().mark() : 0;
        const std::int32_t result = Vakor_SetSerialPortPara(port(), "Baud", text.c_str());
        const std::vector<std::string> trace =
            oracle() ? Rig::instance().trace_since(before) : std::vector<std::string>{};
        const bool was_refused = driver().any_rate ? result != 0 : refused(rate);
        if (!was_refused) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(get_para(port(), "Baud"), text);
            if (oracle()) {
                const long run = traced_rate(driver(), trace);
                EXPECT_TRUE(run == -1 ? rate == 9600 : within_two_percent(run, rate))
                    << "the chip runs " << run;
            }
        } else {
            EXPECT_EQ(result, VAKOR_E_SETTINGS);
            expect_refusal_reason(driver());
            if (std::string(driver().name) == "8250" && rate == 31250) {
                // The rule named with its figures (baud_base 115200: divisor 4).
                char why[sys::reason::kCapacity];
                sys::reason::get(why, sizeof why);
                EXPECT_STREQ(why, "8250: 31250 would run at 28800 (more than 2 % off)");
            }
            if (std::string(driver().name) == "pl011" && rate == 22) {
                // Below the 16-bit IBRD's range (baud_base 1500000: quot 4363636).
                char why[sys::reason::kCapacity];
                sys::reason::get(why, sizeof why);
                EXPECT_STREQ(why, "pl011: 22 has no divisor");
            }
            EXPECT_EQ(get_para(port(), "Baud"), "9600");
            if (is_root() && !ends().lib.empty()) {
                EXPECT_EQ(Peek().rate(), 9600u);
            }
            if (oracle()) {
                EXPECT_EQ(traced_rate(driver(), trace), -1) << "the chip was reprogrammed";
            }
        }
        close();
        // The same rate asked for at the open: refused there with -1036, nothing left open.
        const std::int32_t opened = Vakor_OpenSerialPort("COM1", rate, 0, 0, 8);
        if (was_refused) {
            EXPECT_EQ(opened, VAKOR_E_INVALID_PARAMETER);
            expect_refusal_reason(driver());
        } else {
            EXPECT_GT(opened, 0);
        }
        if (opened > 0) {
            EXPECT_EQ(Vakor_CloseSerialPort(opened), 0);
        }
    }
}

// Frames at 9600: 5 to 8 data bits, parity N/O/E/M/S, one stop bit and two (one and a half
// with 5 data bits). Refused below the driver's fewest data bits; applied frames are what
// the chip was programmed with, where the oracle can tell.
TEST_F(Settings, EachFrameIsAppliedOrRefused) {
    const char kParity[] = "NOEMS";
    for (std::uint8_t bits = 5; bits <= 8; ++bits) {
        for (std::uint8_t parity = 0; parity <= 4; ++parity) {
            for (const std::uint8_t stop : {std::uint8_t{0}, static_cast<std::uint8_t>(bits == 5 ? 1 : 2)}) {
                const std::string frame = std::to_string(bits) + kParity[parity] +
                                          (stop == 0   ? "1"
                                           : stop == 1 ? "1.5"
                                                       : "2");
                SCOPED_TRACE(frame);
                const int before = oracle() ? Rig::instance().mark() : 0;
                const std::int32_t port = Vakor_OpenSerialPort("COM1", 9600, parity, stop, bits);
                if (bits < driver().fewest_data_bits || (stop == 1 && driver().one_and_a_half_refused)) {
                    EXPECT_EQ(port, VAKOR_E_INVALID_PARAMETER);
                    expect_refusal_reason(driver());
                } else {
                    ASSERT_GT(port, 0);
                    EXPECT_EQ(get_para(port, "Frame"), frame);
                    const bool confirmable =
                        std::strchr(driver().unconfirmed_parity, kParity[parity]) == nullptr;
                    if (oracle() && confirmable) {
                        const std::vector<std::string> trace = Rig::instance().trace_since(before);
                        const Programmed chip{9600, bits, kParity[parity], stop == 0 ? 1 : 2};
                        for (const std::string& line : driver().oracle(chip)) {
                            EXPECT_NE(std::find(trace.begin(), trace.end(), line), trace.end()) << line;
                        }
                    }
                }
                if (port > 0) {
                    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
                }
            }
        }
    }
    // Through "Frame" on an open port: a refused frame leaves the frame as it was.
    open({9600, "7E1"});
    const bool five_refused = driver().fewest_data_bits > 5;
    EXPECT_EQ(Vakor_SetSerialPortPara(port(), "Frame", "5N1"), five_refused ? VAKOR_E_SETTINGS : 0);
    EXPECT_EQ(get_para(port(), "Frame"), five_refused ? "7E1" : "5N1");
}

// ---- the drain wait ---------------------------------------------------------------------

// A transmit whose bytes reach a far end that reads returns its count, in about its wire
// time: the drain wait never sleeps longer than the wire time of the call's own bytes,
// whatever the driver's queue figure says (cdc-acm counts a whole USB transfer in flight).
struct DrainCase {
    std::uint32_t baud;
    std::size_t count;
    double bound_ms;  // the wire time with a generous margin for a loaded machine
};

class Drain : public LineTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(Drain, BytesThatReachTheFarEndReturnTheirCountPromptly) {
    const DrainCase& c = GetParam();
    open({c.baud, "8N1"});
    const Bytes data(c.count, 0x55);
    for (int call = 0; call < 8; ++call) {
        const auto start = Clock::now();
        EXPECT_EQ(Vakor_Transmit(port(), data.data(), static_cast<std::uint32_t>(c.count)),
                  static_cast<std::int32_t>(c.count))
            << "call " << call;
        EXPECT_LT(ms_since(start), c.bound_ms) << "call " << call;
    }
    EXPECT_TRUE(far().wait_received(8 * c.count, 10s)) << far().received().size() << " bytes arrived";
}

INSTANTIATE_TEST_SUITE_P(Rates, Drain,
                         ::testing::Values(DrainCase{9600, 16, 600}, DrainCase{115200, 256, 500}),
                         [](const auto& param_info) { return std::to_string(param_info.param.baud); });

// ---- a held line and the close ----------------------------------------------------------

class HeldLine : public LineTest {
protected:
    // Stops the far end taking bytes: the rig's relay stops reading, or the far end's tty
    // stays open unread. False when this line cannot be held.
    bool hold() {
        if (driver().hold_link != nullptr && Rig::instance().available()) {
            held_link_ = true;
            return Rig::instance().hold(driver().hold_link);
        }
        if (!driver().holds_unread) return false;
        far_.reset();
        unread_ = ::open(ends().far.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        return unread_ >= 0 && sim::make_raw(unread_);
    }
    // Lets the far end take bytes again and drops what the held cases left in the line, so
    // that it does not reach the next case.
    void release() {
        if (held_link_) {
            // What the relay kept reaches the far end now: wait until it has all come.
            Rig::instance().release(driver().hold_link);
            for (std::size_t seen = SIZE_MAX; seen != far().received().size();) {
                seen = far().received().size();
                std::this_thread::sleep_for(300ms);
            }
        }
        held_link_ = false;
        if (unread_ < 0) return;
        char buffer[4096];
        auto quiet_since = Clock::now();
        while (ms_since(quiet_since) < 300) {
            if (read(unread_, buffer, sizeof buffer) > 0) {
                quiet_since = Clock::now();
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        ::close(unread_);
        unread_ = -1;
        far_ = std::make_unique<sim::Device>(sim::FarEnd{ends().far});
    }
    void TearDown() override {
        close();
        release();
        LineTest::TearDown();
    }
    // Transmits until one is held back to its bound; that transmit's result.
    std::int32_t transmit_until_held() {
        const Bytes data(4096, 0xA5);
        std::int32_t result = 0;
        for (int i = 0; i < 64; ++i) {
            result = Vakor_Transmit(port(), data.data(), static_cast<std::uint32_t>(data.size()));
            if (result != static_cast<std::int32_t>(data.size())) break;
        }
        return result;
    }

    bool held_link_ = false;
    int unread_ = -1;
};

// A far end that stops reading: the transmit ends at its bound with -1030, what the
// cancelled write left queued is discarded (where the driver can), and the close returns
// at once: for any user where the discard empties the queue, as root everywhere (the
// hang-up).
TEST_F(HeldLine, TransmitEndsAtItsBoundAndTheCloseDoesNotWait) {
    if (driver().flush_leaves_queued && !is_root()) GTEST_SKIP() << "the kernel waits for closing_wait";
    open({115200, "8N1"});
    if (!hold()) GTEST_SKIP() << "this line cannot be held";
    EXPECT_EQ(transmit_until_held(), VAKOR_E_TIMEOUT);
    if (is_root() && !driver().flush_leaves_queued) {
        Peek peek;
        ASSERT_TRUE(peek.ok());
        EXPECT_EQ(peek.queued(), 0) << "the cancelled write's bytes are still queued";
    }
    const auto start = Clock::now();
    close();
    EXPECT_LT(ms_since(start), 1000.0);
    release();
    open({115200, "8N1"});  // the port opens again at once
}

// The rig's non-root user ("line", in dialout): a child process runs as it.
constexpr uid_t kUserId = 1000;
constexpr gid_t kDialout = 20;

// Runs body in a child process as the non-root user, who is let into the fixture's port
// directory; its exit status (101: it died).
template <typename Body>
int as_user(const std::string& dir, Body body) {
    if (chmod(dir.c_str(), 0755) != 0) return 102;
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(1, &kDialout) != 0 || setgid(kDialout) != 0 || setuid(kUserId) != 0) _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// As a user without CAP_SYS_ADMIN on a driver whose discard leaves USB transfers queued,
// the hang-up is refused and the kernel's close waits up to the port's closing_wait (30 s
// by default). Root setting closing_wait to none (setserial, or TIOCSSERIAL as here) mends
// it; the library itself never changes closing_wait, which belongs to the port.
TEST_F(HeldLine, UserCloseWaitsForClosingWaitUntilRootSetsItToNone) {
    if (!driver().flush_leaves_queued) GTEST_SKIP() << "the discard empties this driver's queue";
    if (!is_root()) GTEST_SKIP() << "sets closing_wait: the root run does it";
    // The port's closing_wait, set through a descriptor of its own that is closed at once:
    // the kernel waits only at the last close of the tty.
    const auto set_closing_wait = [](unsigned short centiseconds) {
        return Peek().set_closing_wait(centiseconds);
    };
    // The child's held transmit and close; exit status: the close's time in tenths of a second.
    const auto held_close = [] {
        const std::int32_t port = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
        if (port <= 0) return 99;
        const Bytes data(4096, 0xA5);
        std::int32_t result = 0;
        for (int i = 0; i < 64 && result >= 0; ++i) result = Vakor_Transmit(port, data.data(), 4096);
        if (result != VAKOR_E_TIMEOUT) return 98;
        const auto start = Clock::now();
        if (Vakor_CloseSerialPort(port) != 0) return 97;
        return static_cast<int>(ms_since(start) / 100);
    };
    constexpr unsigned short kTwoSeconds = 200;
    constexpr unsigned short kDefault = 3000;
    ASSERT_TRUE(hold());
    ASSERT_TRUE(set_closing_wait(kTwoSeconds));
    const int waited = as_user(dir_, held_close);
    EXPECT_GE(waited, 15) << "the kernel's close waits about 2 s";
    EXPECT_LT(waited, 60);
    release();
    ASSERT_TRUE(hold());
    ASSERT_TRUE(set_closing_wait(ASYNC_CLOSING_WAIT_NONE));
    EXPECT_LT(as_user(dir_, held_close), 10);
    EXPECT_TRUE(set_closing_wait(kDefault));
}

// ---- the open ---------------------------------------------------------------------------

class Opening : public LineTest {};

// Exclusive for root too; free for the next opener (any user) once closed.
TEST_F(Opening, ASecondOpenIsRefusedAndTheCloseFreesThePort) {
    open({9600, "8N1"});
    EXPECT_EQ(Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8), VAKOR_E_PORT_UNAVAILABLE);
    char why[sys::reason::kCapacity];
    sys::reason::get(why, sizeof why);
    EXPECT_NE(std::strstr(why, "in use"), nullptr) << why;
    close();
    if (is_root() && !ends().lib.empty()) {
        EXPECT_EQ(as_user(dir_,
                          [] {
                              const std::int32_t port = Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8);
                              if (port <= 0) return 1;
                              const std::int32_t second = Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8);
                              Vakor_CloseSerialPort(port);
                              return second == VAKOR_E_PORT_UNAVAILABLE ? 0 : 2;
                          }),
                  0);
    }
    open({9600, "8N1"});
}

std::string latency_timer() {
    const std::string name = ends().lib.substr(ends().lib.rfind('/') + 1);
    const std::string path = "/sys/class/tty/" + name + "/device/latency_timer";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    char text[16] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n) - 1) : "?";
}

// The open's low-latency request reaches the adapter for any user (latency timer 1 ms),
// and the close puts the mode back as the open found it.
TEST_F(Opening, LowLatencyTakesEffectAndIsPutBackAtTheClose) {
    if (!driver().latency_timer) GTEST_SKIP() << "no latency_timer on this driver";
    // Root starts from the mode off, so that the put-back shows; a user finds it as it is.
    if (is_root()) {
        ASSERT_TRUE(Peek().set_low_latency(false));
        ASSERT_NE(latency_timer(), "1");
    }
    const std::string before = latency_timer();
    open({9600, "8N1"});
    EXPECT_EQ(latency_timer(), "1") << "before the open: " << before;
    close();
    // Put back as the open found it: off again, or still on where the driver had it on
    // already (after a re-plug ftdi_sio starts in low-latency mode).
    EXPECT_EQ(latency_timer() == "1", before == "1")
        << "before the open: " << before << ", after the close: " << latency_timer();
}

// A far end that is closed (cdc-acm: DCD low) does not hold the open up, and transfers
// work once it opens.
TEST_F(Opening, WithTheFarEndClosedReturnsAtOnce) {
    if (!driver().holds_unread) GTEST_SKIP() << "the far end is not a tty of this machine";
    far_.reset();
    const auto start = Clock::now();
    port_ = Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8);
    EXPECT_LT(ms_since(start), 500.0);
    ASSERT_GT(port_, 0);
    far_ = std::make_unique<sim::Device>(sim::FarEnd{ends().far});
    const Bytes hello = {0x01, 0x02, 0x03};
    transmit(hello);
    ASSERT_TRUE(far().wait_received(3, 2s));
    EXPECT_EQ(far().received(), hello);
}

}  // namespace
}  // namespace vakor::line

namespace vakor::line {
namespace {

// ---- the adapter pulled out -------------------------------------------------------------

bool write_file(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto size = static_cast<ssize_t>(std::strlen(text));
    const bool written = write(fd, text, static_cast<std::size_t>(size)) == size;
    ::close(fd);
    return written;
}

// What is under way when the line goes away, and what the call then returns.
enum class During { Receive, Transmit, PassThrough };
struct UnplugCase {
    const char* name;
    During during;
};

// A line that can be pulled out here, and put back.
class Pullable : public HeldLine {
protected:
    // The way this line can be pulled out here; false when it cannot.
    bool can_unplug() const {
        if (driver().unplug_link != nullptr) return Rig::instance().available();
        return driver().unplug_udc != nullptr && is_root();
    }
    bool pull_out() {
        if (driver().unplug_link != nullptr) return Rig::instance().unplug(driver().unplug_link);
        return write_file(driver().unplug_udc, "disconnect");
    }
    bool put_back() {
        if (driver().unplug_link != nullptr) return Rig::instance().plug(driver().unplug_link);
        // The gadget's end is closed first: removing the module waits until it is.
        release();
        far_.reset();
        const std::string remove = std::string("rmmod ") + driver().unplug_module;
        const std::string load = std::string("insmod ") + driver().unplug_module_file;
        return std::system(remove.c_str()) == 0 && std::system(load.c_str()) == 0;
    }
};

class Unplug : public Pullable, public ::testing::WithParamInterface<UnplugCase> {};

// The line goes away under a call: the call ends well under a second later with the code
// for a line that is gone (receive 1167, transmit -1100, pass-through -1031 while sending
// or -1032 while waiting for the reply), the handle still closes with 0, and once the
// adapter is back a fresh open works.
TEST_P(Unplug, CallEndsPromptlyAndThePortOpensAgainAfterThePlug) {
    if (!can_unplug()) GTEST_SKIP() << "this line cannot be pulled out here";
    const During during = GetParam().during;
    // A transmit is under way only where the line holds it: the emulated FTDI chip sends
    // at once and cannot be held (a held chardev freezes the machine).
    if (during == During::Transmit && !driver().holds_unread) GTEST_SKIP() << "no transmit stays under way";
    open({115200, "8N1"});
    far().set_responder([](const Bytes&) { return std::vector<Chunk>{}; });  // never answers
    if (during == During::Transmit) {
        // A held line, filled until a transmit runs to its bound: the next one stays under way.
        ASSERT_TRUE(hold());
        ASSERT_EQ(transmit_until_held(), VAKOR_E_TIMEOUT);
    }
    set_timeout(2500);

    Clock::time_point pulled{};
    std::thread puller([&] {
        std::this_thread::sleep_for(300ms);
        pulled = Clock::now();
        EXPECT_TRUE(pull_out());
    });
    std::int32_t result = 0;
    if (during == During::Receive) {
        std::uint8_t buffer[64];
        result = Vakor_Receive(port(), buffer, sizeof buffer);
    } else if (during == During::Transmit) {
        const Bytes data(4096, 0x5A);
        result = Vakor_Transmit(port(), data.data(), static_cast<std::uint32_t>(data.size()));
    } else {
        std::int32_t length = 4;
        std::uint8_t reply[VAKOR_REPLY_SIZE];
        result = Vakor_PassThroughCmd(port(), &length, "0102", reply);
    }
    const auto ended = Clock::now();
    puller.join();
    const double after_ms = std::chrono::duration<double, std::milli>(ended - pulled).count();

    switch (during) {
        case During::Receive:
            EXPECT_EQ(result, 1167);  // ERROR_DEVICE_NOT_CONNECTED
            break;
        case During::Transmit:
            EXPECT_EQ(result, VAKOR_E_TRANSFER);
            break;
        case During::PassThrough:
            EXPECT_TRUE(result == VAKOR_E_SEND || result == VAKOR_E_NO_REPLY) << result;
            break;
    }
    EXPECT_GE(after_ms, 0.0) << "the call ended before the line went away";
    EXPECT_LT(after_ms, 1000.0);
    close();  // checks the 0

    ASSERT_TRUE(wait_for_node(ends().lib, false, 3s)) << ends().lib << " still there after the unplug";
    ASSERT_TRUE(put_back());
    ASSERT_TRUE(wait_for_node(ends().lib, true, 10s)) << ends().lib << " not back after the plug";
    if (driver().unplug_link == nullptr) {
        // The gadget's end came back with the module: a simulator of its own there.
        ASSERT_TRUE(wait_for_node(ends().far, true, 10s)) << ends().far << " not back after the plug";
        far_ = std::make_unique<sim::Device>(sim::FarEnd{ends().far});
    }
    open({9600, "8N1"});
    const std::size_t before = far().received().size();
    const Bytes hello = {0x01, 0x02, 0x03};
    transmit(hello);
    ASSERT_TRUE(far().wait_received(before + hello.size(), 5s));
    const Bytes all = far().received();
    EXPECT_EQ(Bytes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), hello);
}

INSTANTIATE_TEST_SUITE_P(Calls, Unplug,
                         ::testing::Values(UnplugCase{"Receive", During::Receive},
                                           UnplugCase{"Transmit", During::Transmit},
                                           UnplugCase{"PassThrough", During::PassThrough}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- a mapped serial port: the same handle across the adapter's reset --------------------

using Reconnect = Pullable;

std::int32_t pass_through(std::int32_t port) {
    std::int32_t length = 4;
    std::uint8_t reply[VAKOR_REPLY_SIZE];
    return Vakor_PassThroughCmd(port, &length, "0102", reply);
}

void answer_as_vakor_sim(sim::Device& far) {
    far.set_responder(
        [](const Bytes& request) { return sim::build_reply(sim::ReplySpec{}, sim::parse_request(request)); });
}

// COM2 mapped to the adapter's node (`COM2 serial:/dev/ttyUSB0`), opened at 19200 8E1; the
// adapter pulled out under a receive and put back. The receive ends with 1167 and the dead
// descriptor is closed at once, so the kernel gives the adapter its old node again; a
// transmit meanwhile gives -1035; the same handle's first pass-through after the plug
// succeeds, with the chip programmed again at 19200 8E1 and the low-latency mode on.
TEST_F(Reconnect, TheMappedPortsSameHandleWorksAgainAfterThePlug) {
    if (!can_unplug()) GTEST_SKIP() << "this line cannot be pulled out here";
    const std::string mapping = dir_ + "/ports";
    std::ofstream(mapping) << "COM2 serial:" << ends().lib << "\n";
    setenv("VAKOR_PORTS", mapping.c_str(), 1);
    ASSERT_TRUE(far().set_line(19200, 8, 'E', false));
    port_ = Vakor_OpenSerialPort("COM2", 19200, 2, 0, 8);
    ASSERT_GE(port_, 0x70000000) << "the library's own handle";
    answer_as_vakor_sim(far());
    ASSERT_EQ(pass_through(port_), VAKOR_OK);

    set_timeout(2500);
    std::thread puller([&] {
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(pull_out());
    });
    std::uint8_t buffer[64];
    EXPECT_EQ(Vakor_Receive(port(), buffer, sizeof buffer), 1167);  // ERROR_DEVICE_NOT_CONNECTED
    puller.join();
    ASSERT_TRUE(wait_for_node(ends().lib, false, 3s)) << ends().lib << " still there after the unplug";
    const std::uint8_t byte = 0;
    EXPECT_EQ(Vakor_Transmit(port(), &byte, 1), VAKOR_E_PURGE_TX) << "while the adapter is out";

    const bool traced = driver().oracle != nullptr && Rig::instance().available();
    const int before = traced ? Rig::instance().mark() : 0;
    ASSERT_TRUE(put_back());
    ASSERT_TRUE(wait_for_node(ends().lib, true, 10s)) << ends().lib << " not back under its old name";
    if (driver().unplug_link == nullptr) {
        ASSERT_TRUE(wait_for_node(ends().far, true, 10s)) << ends().far << " not back after the plug";
        far_ = std::make_unique<sim::Device>(sim::FarEnd{ends().far});
    }
    answer_as_vakor_sim(far());
    const auto start = Clock::now();
    EXPECT_EQ(pass_through(port_), VAKOR_OK) << "the first pass-through after the plug";
    RecordProperty("reconnecting_pass_through_ms", std::to_string(ms_since(start)));
    EXPECT_EQ(get_para(port_, "Baud"), "19200");
    EXPECT_EQ(get_para(port_, "Frame"), "8E1");
    if (traced) {
        const std::vector<std::string> trace = Rig::instance().trace_since(before);
        for (const std::string& line : driver().oracle({19200, 8, 'E', 1})) {
            EXPECT_NE(std::find(trace.begin(), trace.end(), line), trace.end())
                << "not programmed again: " << line;
        }
    }
    if (driver().latency_timer) {
        EXPECT_EQ(latency_timer(), "1");
    }
    const auto next = Clock::now();
    EXPECT_EQ(pass_through(port_), VAKOR_OK);
    RecordProperty("next_pass_through_ms", std::to_string(ms_since(next)));
    close();
}

}  // namespace
}  // namespace vakor::line
