// SPDX-License-Identifier: MIT
// Loopback sockets for the test tools: 127.0.0.1 and ::1 only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "nettest/telnet.hpp"

namespace vakor::nettest {

enum class Family { V4, V6 };

const char* loopback(Family family);  // "127.0.0.1" or "::1"
// The host part of a URL: "127.0.0.1" or "[::1]".
std::string url_host(Family family);

// A file descriptor closed at the end of its scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// An eventfd that wakes a thread's poll: notify() from any thread, drain() on the woken one.
class Wakeup {
public:
    Wakeup();
    int fd() const { return fd_.get(); }
    void notify() const;
    void drain() const;

private:
    Fd fd_;
};

// A listening TCP socket on the family's loopback address, at `port` or (0) at a free port
// the system picks; *bound gets the port. Throws std::runtime_error.
Fd listen_loopback(Family family, std::uint16_t port, std::uint16_t* bound);
// A connected socket to a loopback address ("127.0.0.1" or "::1"); an invalid Fd when the
// connection is refused or does not complete within timeout_ms.
Fd connect_loopback(Family family, std::uint16_t port, int timeout_ms = 2000);
void set_nonblocking(int fd);
void set_nodelay(int fd);
// Closes with a reset (SO_LINGER 0): the peer's next call sees ECONNRESET.
void close_with_reset(Fd& fd);
// Sends everything (blocking socket); false when the peer is gone.
bool send_all(int fd, const std::uint8_t* bytes, std::size_t n);
bool send_all(int fd, const Bytes& bytes);
// Reads what comes until n bytes or until timeout_ms passes, whichever is first; stops at
// end of file or an error.
Bytes receive_some(int fd, std::size_t n, int timeout_ms);

}  // namespace vakor::nettest
