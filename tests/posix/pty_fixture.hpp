// SPDX-License-Identifier: MIT
// Pseudo-terminals for the layer's tests: a pty per test, its slave linked as DIR/COM1
// with VAKOR_COM_DIR=DIR, the master held by the test (which sees the slave's termios
// through it, and plays the device).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.hpp"
#include "platform/platform.hpp"
#include "platform/posix/termios2.hpp"

namespace vakor::test {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Pty {
public:
    Pty() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        slave_path_ = ttyname(slave_);
    }
    ~Pty() {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string& slave_path() const { return slave_path_; }

    // The slave's termios, as the master reports it.
    posix::Termios2 termios() const {
        posix::Termios2 t{};
        EXPECT_EQ(ioctl(master_, posix::kTcgets2, &t), 0);
        return t;
    }
    void hang_up() {
        close(master_);
        master_ = -1;
    }
    void send(const Bytes& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                ADD_FAILURE() << "write to the master failed";
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    void send(const std::string& text) const { send(Bytes(text.begin(), text.end())); }
    // Reads what the slave's side sent, until n bytes have come or timeout_ms passes.
    Bytes receive(std::size_t n, int timeout_ms = 5000) const {
        Bytes out;
        const auto start = Clock::now();
        while (out.size() < n && ms_since(start) < timeout_ms) {
            std::uint8_t buffer[4096];
            fd_set set;
            FD_ZERO(&set);
            FD_SET(master_, &set);
            timeval tv{0, 20000};
            if (select(master_ + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
            const ssize_t got = read(master_, buffer, std::min(sizeof buffer, n - out.size()));
            if (got <= 0) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

// A directory of port links, set as VAKOR_COM_DIR for the test's length.
class ComDir {
public:
    ComDir() {
        char pattern[] = "/tmp/vakor-layer-XXXXXX";
        if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
        setenv("VAKOR_COM_DIR", path_.c_str(), 1);
    }
    ~ComDir() {
        for (const auto& name : names_) unlink((path_ + "/" + name).c_str());
        rmdir(path_.c_str());
        unsetenv("VAKOR_COM_DIR");
    }
    ComDir(const ComDir&) = delete;
    ComDir& operator=(const ComDir&) = delete;

    void link(const std::string& name, const std::string& target) {
        const std::string at = path_ + "/" + name;
        unlink(at.c_str());
        EXPECT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
        names_.push_back(name);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> names_;
};

// The usual test: one pty linked as COM1.
class PtyTest : public ::testing::Test {
protected:
    PtyTest() { dir_.link("COM1", pty_.slave_path()); }

    // Opens COM1 through the layer, with the library's read timing by default.
    sys::HANDLE open_layer_port(std::uint32_t interval = 50) {
        sys::HANDLE h =
            sys::CreateFileA("COM1", sys::GENERIC_READ | sys::GENERIC_WRITE, 0, nullptr, sys::OPEN_EXISTING,
                             sys::FILE_FLAG_OVERLAPPED | sys::FILE_FLAG_NO_BUFFERING, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "last error " << sys::GetLastError();
        sys::COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = interval;
        EXPECT_TRUE(sys::SetCommTimeouts(h, &t));
        return h;
    }

    ComDir dir_;
    Pty pty_;
};

}  // namespace vakor::test
