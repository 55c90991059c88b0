// SPDX-License-Identifier: MIT
// Fault tests of the whole library through its interface, on pseudo-terminals: a temporary
// VAKOR_COM_DIR per test holding the devices' links, and what a test needs to see faults:
// a bare line whose far end the test plays byte by byte (so that it can stop reading,
// flood, or close at any moment), the process's descriptor count and resident memory.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "VakorDLL.h"
#include "descriptors.hpp"

namespace vakor::test {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Anonymous resident memory in KiB: the heap, the stacks, static data once touched (code
// and other file pages, which the first use of a function brings in, are left out).
inline long resident_kib() {
    long kib = -1;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::sscanf(line, "RssAnon: %ld", &kib) == 1) break;
        }
        std::fclose(f);
    }
    return kib;
}

// A pseudo-terminal linked as DIR/NAME whose master the test holds: it reads, writes or
// closes it (the line hanging up) exactly when it wants. The slave is kept open and raw, as
// a device keeps its end, so that closing the master is the only way the line goes away.
class BareLine {
public:
    BareLine(const std::string& dir, const std::string& name) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        link_ = dir + "/" + name;
        std::error_code ec;
        std::filesystem::create_symlink(ttyname(slave_), link_, ec);
        EXPECT_FALSE(ec) << "link " << link_;
    }
    ~BareLine() {
        hang_up();
        if (slave_ >= 0) close(slave_);
        std::error_code ec;
        std::filesystem::remove(link_, ec);
    }
    BareLine(const BareLine&) = delete;
    BareLine& operator=(const BareLine&) = delete;

    int master() const { return master_; }
    void hang_up() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    // Bytes the device could read now (the pty reports at most its 4 KiB read buffer).
    int unread() const {
        int n = 0;
        ioctl(master_, FIONREAD, &n);
        return n;
    }
    // Reads exactly n bytes, waiting at most timeout; fewer on timeout.
    Bytes read_bytes(std::size_t n, std::chrono::milliseconds timeout) const {
        Bytes out;
        const auto end = Clock::now() + timeout;
        while (out.size() < n && Clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            std::uint8_t buf[4096];
            const ssize_t got = read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (got > 0) out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    // Reads everything the library has written, until the line has been quiet for 50 ms.
    std::size_t drain() const {
        std::size_t total = 0;
        std::uint8_t buf[4096];
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, 50) > 0) {
            const ssize_t got = read(master_, buf, sizeof buf);
            if (got <= 0) break;
            total += static_cast<std::size_t>(got);
        }
        return total;
    }
    void write_bytes(const Bytes& bytes) const {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string link_;
};

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vakor-fault-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("VAKOR_COM_DIR", dir_.c_str(), 1);
        descriptors_ = open_descriptors();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        EXPECT_TRUE(descriptors_back_to(descriptors_)) << "a descriptor was left open";
    }

    std::string dir_;
    int descriptors_ = 0;
};

}  // namespace vakor::test
