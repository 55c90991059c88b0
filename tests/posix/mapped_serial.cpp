// SPDX-License-Identifier: MIT
// Mapped serial ports on pseudo-terminals: a port name that the port mapping leads to a
// serial device (`COM3 serial:PATH`) is the library's own port, and survives its device
// going away and coming back. The device is the test device on a pty; killing it is what
// an adapter's reset does to the line (the tty hangs up), and starting it again gives a new
// pty, found again through the link the mapping names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "VakorDLL.h"
#include "descriptors.hpp"
#include "platform/posix/termios2.hpp"
#include "sim/device.hpp"
#include "sim/replies.hpp"

namespace vakor::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int32_t kDeviceNotConnected = 1167;  // a receive passes it through as a positive value
constexpr std::int32_t kFirstMappedHandle = 0x70000000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The call trace of this process, read by the cases for the transmit's line: one file for the
// whole program (the trace reads VAKOR_TRACE once, at the process's first call).
const std::string& trace_path() {
    static const std::string path = "/tmp/vakor-mapped-trace-" + std::to_string(getpid()) + ".log";
    return path;
}
class TraceFile : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("VAKOR_TRACE", trace_path().c_str(), 1);
        char version[VAKOR_VERSION_SIZE];
        Vakor_GetDllVersion(version);  // opens the trace's file, for the process's life
    }
    void TearDown() override { unlink(trace_path().c_str()); }
};
const auto* const g_trace = ::testing::AddGlobalTestEnvironment(new TraceFile);

std::string last_trace_line(const std::string& function) {
    std::ifstream in(trace_path());
    std::string line, last;
    while (std::getline(in, line)) {
        if (line.find(function) != std::string::npos) last = line;
    }
    return last;
}

std::int32_t pass(std::int32_t port) {
    std::int32_t length = 4;
    std::uint8_t reply[VAKOR_REPLY_SIZE];
    return Vakor_PassThroughCmd(port, &length, "0102", reply);
}

std::int32_t transmit(std::int32_t port) {
    const std::uint8_t data[] = {0x01, 0x02, 0x03};
    return Vakor_Transmit(port, data, sizeof data);
}

// True while some descriptor of the process leads to path.
bool descriptor_open_to(const std::string& path) {
    for (const std::string& entry : open_descriptor_list()) {
        if (entry.size() >= path.size() &&
            entry.compare(entry.size() - path.size(), path.size(), path) == 0) {
            return true;
        }
    }
    return false;
}

// How the mapping reaches the device: the device's own link (replaced by the device started
// again), or a second link that the test points at each new pty, as udev points
// /dev/serial/by-id/... at the adapter wherever it comes back (and removes it meanwhile).
enum class Reach { DeviceLink, ByIdLink };

class MappedSerial : public ::testing::Test {
protected:
    void SetUp() override {
        descriptors_before_ = open_descriptors();
        char pattern[] = "/tmp/vakor-mapped-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        unsetenv("VAKOR_COM_DIR");
        start_device();
    }
    void TearDown() override {
        if (port_ > 0) {
            EXPECT_EQ(Vakor_CloseSerialPort(port_), 0);
        }
        device_.reset();
        unsetenv("VAKOR_PORTS");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        EXPECT_TRUE(descriptors_back_to(descriptors_before_)) << "a descriptor was left open";
    }

    std::string device_link() const { return dir_ + "/DEV"; }
    std::string by_id_link() const { return dir_ + "/usb-adapter-if00"; }

    void start_device() {
        device_ = std::make_unique<sim::Device>(dir_, "DEV");
        // Answers as vakor-sim does by default: status 0, the request's data echoed.
        device_->set_responder([](const sim::Bytes& request) {
            return sim::build_reply(sim::ReplySpec{}, sim::parse_request(request));
        });
        unlink(by_id_link().c_str());
        ASSERT_EQ(symlink(device_->slave_path().c_str(), by_id_link().c_str()), 0);
    }
    // The device goes away, as an adapter does at a reset: the line hangs up, its links go.
    void kill_device() {
        device_.reset();
        unlink(by_id_link().c_str());
    }

    void write_mapping(const std::string& text) {
        const std::string path = dir_ + "/VakorDLL.ports";
        std::ofstream(path) << text;
        setenv("VAKOR_PORTS", path.c_str(), 1);
    }
    void open_mapped(const std::string& target, std::uint32_t baud = 115200) {
        write_mapping("COM3 serial:" + target + "\n");
        port_ = Vakor_OpenSerialPort("COM3", baud, 0, 0, 8);
        ASSERT_GE(port_, kFirstMappedHandle) << "the library's own handle";
    }
    // The slave's rate, as the pty's master sees it.
    std::uint32_t device_baud() const {
        posix::Termios2 t{};
        EXPECT_EQ(ioctl(device_->master_fd(), posix::kTcgets2, &t), 0);
        return t.c_ospeed;
    }

    std::string dir_;
    std::unique_ptr<sim::Device> device_;
    std::int32_t port_ = 0;
    int descriptors_before_ = 0;
};

// What the library is doing when the device goes away.
struct LossCase {
    const char* name;
    Reach reach;
    // Before the call: a silent reply, say. Or nullptr and bare: the device is a pty that
    // nothing reads, so that a transmit waits for room when the line goes.
    std::function<void(sim::Device&)> prepare;
    std::function<std::int32_t(std::int32_t port)> call;
    std::int32_t expected;  // the call's result: what an unmapped port gives today
    bool bare = false;
};
std::ostream& operator<<(std::ostream& os, const LossCase& c) {
    return os << c.name;
}

class DeviceLost : public MappedSerial, public ::testing::WithParamInterface<LossCase> {};

TEST_P(DeviceLost, TheSameHandleWorksAgainOnceTheDeviceIsBack) {
    const LossCase& c = GetParam();
    int bare_master = -1;
    if (c.bare) {
        kill_device();
        int slave = -1;
        ASSERT_EQ(openpty(&bare_master, &slave, nullptr, nullptr, nullptr), 0);
        const std::string slave_path = ttyname(slave);
        close(slave);  // the library opens it by its path; the master keeps the pty
        ASSERT_EQ(symlink(slave_path.c_str(), device_link().c_str()), 0);
        ASSERT_EQ(symlink(slave_path.c_str(), by_id_link().c_str()), 0);
    }
    open_mapped(c.reach == Reach::DeviceLink ? device_link() : by_id_link());
    std::string dead_pty;
    if (c.bare) {
        dead_pty = std::filesystem::read_symlink(device_link()).string();
    } else {
        ASSERT_EQ(pass(port_), VAKOR_OK);
        dead_pty = device_->slave_path();
    }
    ASSERT_TRUE(descriptor_open_to(dead_pty));

    // The device goes away while the call is in flight (or, without a call, in between).
    if (c.prepare) c.prepare(*device_);
    std::thread killer([&] {
        std::this_thread::sleep_for(200ms);
        if (c.bare) {
            close(bare_master);
            unlink(device_link().c_str());
            unlink(by_id_link().c_str());
        } else {
            kill_device();
        }
    });
    const auto started = Clock::now();
    const std::int32_t result = c.call ? c.call(port_) : 0;
    killer.join();
    if (c.call) {
        EXPECT_EQ(result, c.expected) << "the call ends as it does on an unmapped port";
        EXPECT_LT(ms_since(started), 2000.0) << "promptly, not at the receive timeout";
    }

    // While the device is absent: every transmit fails at its purge and tries again.
    EXPECT_EQ(transmit(port_), VAKOR_E_PURGE_TX);
    EXPECT_NE(last_trace_line("Vakor_Transmit").find("reconnect failed: target absent"), std::string::npos)
        << last_trace_line("Vakor_Transmit");
    EXPECT_FALSE(descriptor_open_to(dead_pty))
        << "the dead pty's descriptor is closed while the handle is lost";
    EXPECT_EQ(pass(port_), VAKOR_E_SEND);
    std::uint8_t buffer[8];
    auto start = Clock::now();
    EXPECT_EQ(Vakor_Receive(port_, buffer, sizeof buffer), kDeviceNotConnected);
    EXPECT_LT(ms_since(start), 100.0) << "a receive on a lost port ends at once";
    // A setting changed meanwhile is remembered, reported, and applied at the reconnect.
    EXPECT_EQ(Vakor_SetSerialPortPara(port_, "Baud", "19200"), VAKOR_OK);
    char value[VAKOR_PARA_SIZE] = {};
    EXPECT_EQ(Vakor_GetSerialPortPara(port_, "Baud", value), VAKOR_OK);
    EXPECT_STREQ(value, "19200");

    // Back: the same handle's next pass-through reconnects and succeeds.
    start_device();
    start = Clock::now();
    EXPECT_EQ(pass(port_), VAKOR_OK);
    const double reconnecting_ms = ms_since(start);
    EXPECT_LT(reconnecting_ms, 1000.0);
    RecordProperty("reconnecting_pass_through_ms", std::to_string(reconnecting_ms));
    EXPECT_NE(last_trace_line("Vakor_PassThroughCmd").find(" reconnected"), std::string::npos)
        << last_trace_line("Vakor_PassThroughCmd");
    EXPECT_EQ(device_baud(), 19200u) << "the settings last set, on the new pty";
    EXPECT_EQ(device_->exchanges().size(), 1u);
    start = Clock::now();
    EXPECT_EQ(pass(port_), VAKOR_OK);
    RecordProperty("next_pass_through_ms", std::to_string(ms_since(start)));
    EXPECT_EQ(last_trace_line("Vakor_PassThroughCmd").find("reconnect"), std::string::npos)
        << "only the call that reconnected says so";
}

std::int32_t receive(std::int32_t port) {
    std::uint8_t buffer[255];
    return Vakor_Receive(port, buffer, sizeof buffer);
}

std::int32_t big_transmit(std::int32_t port) {
    // The device reads nothing of it: the write fills the pty's buffer and waits.
    static const std::vector<std::uint8_t> data(1 << 20, 0x55);
    return Vakor_Transmit(port, data.data(), static_cast<std::uint32_t>(data.size()));
}

void silent(sim::Device& device) {
    device.queue(sim::Reply{});  // no chunks: no reply to the next request
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceLost,
    ::testing::Values(
        LossCase{"UnderReceive", Reach::DeviceLink, nullptr, receive, kDeviceNotConnected},
        LossCase{"UnderReceiveByIdLink", Reach::ByIdLink, nullptr, receive, kDeviceNotConnected},
        LossCase{"UnderTransmit", Reach::DeviceLink, nullptr, big_transmit, VAKOR_E_TRANSFER, true},
        LossCase{"UnderTransmitByIdLink", Reach::ByIdLink, nullptr, big_transmit, VAKOR_E_TRANSFER, true},
        LossCase{"UnderPassThrough", Reach::DeviceLink, silent, pass, VAKOR_E_NO_REPLY},
        LossCase{"UnderPassThroughByIdLink", Reach::ByIdLink, silent, pass, VAKOR_E_NO_REPLY},
        LossCase{"BetweenCalls", Reach::DeviceLink, nullptr, nullptr, 0},
        LossCase{"BetweenCallsByIdLink", Reach::ByIdLink, nullptr, nullptr, 0}),
    [](const ::testing::TestParamInfo<LossCase>& param) { return std::string(param.param.name); });

// Another process holds the device when it comes back: the reconnect fails as an open of a
// port in use does, and the next transmit tries again, until the other lets go.
TEST_F(MappedSerial, ADeviceHeldByAnotherProcessIsTakenOnceItLetsGo) {
    open_mapped(by_id_link());
    ASSERT_EQ(pass(port_), VAKOR_OK);
    kill_device();
    EXPECT_EQ(transmit(port_), VAKOR_E_PURGE_TX);
    start_device();

    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const std::string target = by_id_link();
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {  // the other process: takes the device as the library would, and waits
        close(ready[0]);
        close(release[1]);
        const int fd = open(target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        const char held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = write(ready[1], &held, 1);
        char go = 0;
        n = read(release[0], &go, 1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    EXPECT_EQ(held, 'y');

    EXPECT_EQ(transmit(port_), VAKOR_E_PURGE_TX);
    EXPECT_NE(last_trace_line("Vakor_Transmit").find("reconnect failed: target in use"), std::string::npos)
        << last_trace_line("Vakor_Transmit");
    EXPECT_EQ(pass(port_), VAKOR_E_SEND);

    close(release[1]);  // it lets go
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_EQ(pass(port_), VAKOR_OK);
}

// A mapped serial port's open: its handle is the library's, what an open of the device itself
// gives otherwise; and a name of an unmapped port still opens as it always did.
TEST_F(MappedSerial, OpensTheTargetWithTheOpensSettingsAndLeavesUnmappedNamesAlone) {
    open_mapped(device_link(), 38400);
    EXPECT_EQ(device_baud(), 38400u);
    EXPECT_EQ(pass(port_), VAKOR_OK);
    // The device is the library's while the port is open: no second open of it succeeds.
    setenv("VAKOR_COM_DIR", dir_.c_str(), 1);
    std::filesystem::create_symlink(device_->slave_path(), dir_ + "/COM4");
    EXPECT_EQ(Vakor_OpenSerialPort("COM4", 9600, 0, 0, 8), VAKOR_E_PORT_UNAVAILABLE) << "in use";
    EXPECT_NE(last_trace_line("Vakor_OpenSerialPort").find("/COM4: in use: locked by process "), std::string::npos)
        << last_trace_line("Vakor_OpenSerialPort");
    EXPECT_EQ(Vakor_OpenSerialPort("COM3", 9600, 0, 0, 8), VAKOR_E_PORT_UNAVAILABLE) << "one open per name";
    EXPECT_NE(last_trace_line("Vakor_OpenSerialPort").find(" why=\"COM3: in use: already open in this process"),
              std::string::npos)
        << last_trace_line("Vakor_OpenSerialPort");
    ASSERT_EQ(Vakor_CloseSerialPort(port_), VAKOR_OK);
    port_ = 0;
    // Unmapped, COM4 is the POSIX layer's port, with a handle of its range.
    const std::int32_t unmapped = Vakor_OpenSerialPort("COM4", 9600, 0, 0, 8);
    EXPECT_GT(unmapped, 0);
    EXPECT_LT(unmapped, kFirstMappedHandle);
    EXPECT_EQ(Vakor_CloseSerialPort(unmapped), VAKOR_OK);
    unsetenv("VAKOR_COM_DIR");
}

// RS-485 direction control on a pseudo-terminal, which has neither the driver's RS-485 mode
// (TIOCGRS485/TIOCSRS485: ENOTTY) nor an RTS line (TIOCMBIS: ENOTTY): the open fails with
// -1036 and says why in the trace, never a port whose transceiver nobody switches; nothing
// stays open, and the same device opens at once through a line without rs485=.
struct DirectionCase {
    const char* name;
    const char* options;
    const char* reason;  // a part of the failed open's trace line
};
std::ostream& operator<<(std::ostream& os, const DirectionCase& c) {
    return os << c.name;
}
class DirectionOnAPty : public MappedSerial, public ::testing::WithParamInterface<DirectionCase> {};

TEST_P(DirectionOnAPty, FailsTheOpenWithTheReason) {
    const DirectionCase& c = GetParam();
    write_mapping("COM3 serial:" + device_link() + " " + c.options + "\nCOM4 serial:" + device_link() + "\n");
    EXPECT_EQ(Vakor_OpenSerialPort("COM3", 9600, 0, 0, 8), VAKOR_E_INVALID_PARAMETER);
    const std::string line = last_trace_line("Vakor_OpenSerialPort");
    EXPECT_NE(line.find(device_link() + ": " + c.reason), std::string::npos) << line;
    port_ = Vakor_OpenSerialPort("COM4", 9600, 0, 0, 8);
    ASSERT_GE(port_, kFirstMappedHandle);
    EXPECT_EQ(pass(port_), VAKOR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DirectionOnAPty,
    ::testing::Values(
        DirectionCase{"Kernel", "rs485=kernel",
                      "this driver has no RS-485 mode (a USB RS-485 adapter switches direction itself"},
        DirectionCase{"KernelWithOptions", "rs485=kernel rts-on-send=0 delay-before=5 delay-after=10 rx-during-tx",
                      "this driver has no RS-485 mode"},
        DirectionCase{"Toggle", "rs485=toggle", "this driver has no RTS line that the library can switch"},
        DirectionCase{"ToggleWithDelays", "rs485=toggle rts-on-send=0 delay-before=5 delay-after=10",
                      "this driver has no RTS line that the library can switch"}),
    [](const ::testing::TestParamInfo<DirectionCase>& param) { return std::string(param.param.name); });

// Lines the reader refuses: every open of the name gives -1033, never a fall-back to a
// serial port of the same name (here COM3 in VAKOR_COM_DIR, a live device).
struct BadLine {
    const char* name;
    std::string line;  // {dir} stands for the test's directory
    const char* why;   // a part of the open's reason
};
std::ostream& operator<<(std::ostream& os, const BadLine& c) {
    return os << c.name;
}
class BadSerialLine : public MappedSerial, public ::testing::WithParamInterface<BadLine> {};

TEST_P(BadSerialLine, FailsEveryOpenOfTheName) {
    std::string line = GetParam().line;
    if (const auto at = line.find("{dir}"); at != std::string::npos) line.replace(at, 5, dir_);
    std::filesystem::create_symlink(device_->slave_path(), dir_ + "/COM3");
    setenv("VAKOR_COM_DIR", dir_.c_str(), 1);
    write_mapping(line + "\n");
    EXPECT_EQ(Vakor_OpenSerialPort("COM3", 9600, 0, 0, 8), VAKOR_E_PORT_UNAVAILABLE) << line;
    EXPECT_NE(last_trace_line("Vakor_OpenSerialPort").find(GetParam().why), std::string::npos)
        << last_trace_line("Vakor_OpenSerialPort");
    unsetenv("VAKOR_COM_DIR");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadSerialLine,
    ::testing::Values(BadLine{"EmptyTarget", "COM3 serial:", " why=\"COM3: its mapping line is malformed ("},
                      BadLine{"RelativePath", "COM3 serial:dev/ttyUSB0", " why=\"COM3: its mapping line is malformed ("},
                      BadLine{"AComName", "COM3 serial:COM3", " why=\"COM3: its mapping line is malformed ("},
                      BadLine{"WithSettings", "COM3 serial:{dir}/DEV 9600 8N1",
                              " why=\"COM3: its mapping line is malformed ("},
                      // Well formed, but the target is no terminal: the open fails, nothing falls back.
                      BadLine{"TargetNotATerminal", "COM3 serial:{dir}/VakorDLL.ports", "/VakorDLL.ports: not a terminal\""},
                      BadLine{"TargetAbsent", "COM3 serial:{dir}/nothing-here",
                              "/nothing-here: no such file or directory\""}),
    [](const ::testing::TestParamInfo<BadLine>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vakor::test
