// SPDX-License-Identifier: MIT
#include "line_fixture.hpp"

// clang-format off
#include "nettest/ser2net.hpp"  // before <termios.h>, whose ECHO is a macro
// clang-format on

#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "descriptors.hpp"
#include "rig.hpp"

namespace vakor::line {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const Ends& ends() {
    static const Ends e = [] {
        auto get = [](const char* name) {
            const char* v = std::getenv(name);
            return std::string(v != nullptr ? v : "");
        };
        Ends out{get("VAKOR_LINE_DRIVER"), get("VAKOR_LINE_LIB"), get("VAKOR_LINE_FAR")};
        if (out.driver.empty()) out.driver = "pty";
        return out;
    }();
    return e;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

// This user may open path: the node exists, and has been given its group and mode (a
// moment after the kernel made it). Root passes access() at once, so for root the node
// must also be group read-write: what the other users in its group need.
bool openable(const std::string& path) {
    if (::access(path.c_str(), R_OK | W_OK) != 0) return false;
    if (geteuid() != 0) return true;
    struct stat st {};
    constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & kGroupReadWrite) == kGroupReadWrite;
}

}  // namespace

bool wait_for_node(const std::string& path, bool present, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while ((present ? openable(path) : exists(path)) != present) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

namespace {

// "8E1" -> the far end's frame; the parity letter is the library's.
struct Frame {
    int data_bits = 8;
    char parity = 'N';
    bool two_stop_bits = false;
};

Frame frame_of(const char* text) {
    Frame f;
    f.data_bits = text[0] - '0';
    f.parity = text[1];
    f.two_stop_bits = std::strcmp(text + 2, "1") != 0;
    return f;
}

// The library's parity code (none, odd, even, mark, space) and stop bits code (1, 1.5, 2).
std::uint8_t parity_code(char letter) {
    switch (letter) {
        case 'O':
            return 1;
        case 'E':
            return 2;
        case 'M':
            return 3;
        case 'S':
            return 4;
        default:
            return 0;
    }
}

std::uint8_t stop_code(const char* text) {
    const std::string stop = text + 2;
    return stop == "1.5" ? 1 : stop == "2" ? 2 : 0;
}

}  // namespace

LineTest::LineTest() = default;
LineTest::~LineTest() = default;

void LineTest::SetUp() {
    driver_ = &driver_named(ends().driver);
    Rig::instance();  // its control port stays open for the whole run: opened before the count
    descriptors_before_ = test::open_descriptors();
    char pattern[] = "/tmp/vakor-line-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("VAKOR_COM_DIR", dir_.c_str(), 1);
    try {
        if (ends().driver == "rfc2217") {
            if (nettest::Ser2net::program().empty())
                GTEST_SKIP() << "ser2net is not installed (scripts/deps net)";
            far_ = std::make_unique<sim::Device>(dir_, "DEVICE");
            nettest::Accepter accepter;
            accepter.device = far_->slave_path();
            server_ = std::make_unique<nettest::Ser2net>(std::vector<nettest::Accepter>{accepter});
            const std::string mapping = dir_ + "/ports";
            std::ofstream(mapping) << "COM1 " << nettest::url(server_->accepters()[0]) << "\n";
            setenv("VAKOR_PORTS", mapping.c_str(), 1);
        } else if (ends().lib.empty()) {
            far_ = std::make_unique<sim::Device>(dir_, "COM1");
        } else {
            far_ = std::make_unique<sim::Device>(sim::FarEnd{ends().far});
        }
    } catch (const std::exception& e) {
        FAIL() << "the far end: " << e.what();
    }
    if (!ends().lib.empty()) {
        const std::string link = dir_ + "/COM1";
        ASSERT_EQ(symlink(ends().lib.c_str(), link.c_str()), 0) << link << " -> " << ends().lib;
    }
}

void LineTest::TearDown() {
    close();
    server_.reset();
    unsetenv("VAKOR_PORTS");
    far_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    // Every port the case opened is closed again, on whatever path its close took.
    EXPECT_TRUE(test::descriptors_back_to(descriptors_before_)) << "a descriptor was left open";
}

void LineTest::map_with_options(const std::string& options) {
    const std::string mapping = dir_ + "/ports";
    if (server_ != nullptr) {
        std::ofstream(mapping) << "COM1 " << nettest::url(server_->accepters()[0]) << " " << options << "\n";
    } else {
        std::ofstream(mapping) << "COM1 serial:" << dir_ << "/COM1 " << options << "\n";
    }
    setenv("VAKOR_PORTS", mapping.c_str(), 1);
}

std::int32_t LineTest::open_result(Line line) {
    const Frame f = frame_of(line.frame);
    if (server_ != nullptr) {
        // ser2net 4.3.11 leaves CMSPAR set on its serial end after mark or space parity, and
        // then runs (and answers) odd as mark and even as space, which the library refuses.
        // Each open starts from a serial end without it, as a freshly powered converter would.
        termios t{};
        if (tcgetattr(far_->master_fd(), &t) == 0) {
            t.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
            tcsetattr(far_->master_fd(), TCSANOW, &t);
        }
    }
    EXPECT_TRUE(far_->set_line(line.baud, f.data_bits, f.parity, f.two_stop_bits))
        << "the far end " << ends().far << " refuses " << line.baud << " " << line.frame;
    return Vakor_OpenSerialPort("COM1", line.baud, parity_code(f.parity), stop_code(line.frame),
                                static_cast<std::uint8_t>(f.data_bits));
}

void LineTest::open(Line line) {
    port_ = open_result(line);
    ASSERT_GT(port_, 0) << "open COM1 -> " << (ends().lib.empty() ? far_->slave_path() : ends().lib) << " at "
                        << line.baud << " " << line.frame;
}

void LineTest::close() {
    if (port_ <= 0) return;
    Vakor_SetSerialPortPara(port_, "Timeout", "2500");  // the process-wide value, as loaded
    EXPECT_EQ(Vakor_CloseSerialPort(port_), 0);
    port_ = 0;
}

void LineTest::set_timeout(std::uint32_t ms) {
    ASSERT_EQ(Vakor_SetSerialPortPara(port_, "Timeout", std::to_string(ms).c_str()), 0);
}

void LineTest::transmit(const Bytes& bytes) {
    const std::int32_t sent = Vakor_Transmit(port_, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    ASSERT_EQ(sent, static_cast<std::int32_t>(bytes.size()));
}

Bytes LineTest::receive(std::size_t count, std::chrono::milliseconds deadline) {
    Bytes got(count);
    std::size_t done = 0;
    const auto start = Clock::now();
    while (done < count && Clock::now() - start < deadline) {
        const std::int32_t n =
            Vakor_Receive(port_, got.data() + done, static_cast<std::uint32_t>(count - done));
        if (n == VAKOR_E_TIMEOUT) continue;
        if (n < 0 || static_cast<std::size_t>(n) > count - done) {  // a code, or an error number
            ADD_FAILURE() << "receive after " << done << " bytes: " << n;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    got.resize(done);
    return got;
}

}  // namespace vakor::line
