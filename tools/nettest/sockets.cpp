// SPDX-License-Identifier: MIT
#include "nettest/sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vakor::nettest {

// Wraps the system's socket calls for loopback use: owned descriptors, an eventfd wakeup, and
// helpers to listen, connect, send and receive. The listen and connect helpers build their address
// in loopback_address() and hold the socket in an Fd from the start, so an early return or a throw
// closes it. Failure to listen throws, failure to connect gives an empty Fd, and the send and
// receive helpers report through their result.
const char* loopback(Family family) {
    return family == Family::V4 ? "127.0.0.1" : "::1";
}

std::string url_host(Family family) {
    return family == Family::V4 ? "127.0.0.1" : "[::1]";
}

// The old descriptor is closed before the new one is stored, so fd must not be the one already
// held.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

void Wakeup::notify() const {
    const std::uint64_t one = 1;
    // A nonblocking eventfd refuses a write when its counter is full, but then a wakeup is pending
    // anyway, so the result can be ignored.
    [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void Wakeup::drain() const {
    std::uint64_t v;
    // One read sets the counter back to zero, so three notify() calls need one drain(). With
    // nothing pending it returns at once.
    [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &v, sizeof v);
}

namespace {

// The loopback address of the family at a port, in storage big enough for both.
socklen_t loopback_address(Family family, std::uint16_t port, sockaddr_storage& ss) {
    // Zeroing also covers the IPv6 flow and scope fields, which are not set below.
    std::memset(&ss, 0, sizeof ss);
    if (family == Family::V4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof(sockaddr_in);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    return sizeof(sockaddr_in6);
}

int domain(Family family) {
    return family == Family::V4 ? AF_INET : AF_INET6;
}

}  // namespace

Fd listen_loopback(Family family, std::uint16_t port, std::uint16_t* bound) {
    Fd fd(::socket(domain(family), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // SO_REUSEADDR lets a port be bound again while old connections on it are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == Family::V6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage ss;
    const socklen_t len = loopback_address(family, port, ss);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 16) != 0)
        throw std::runtime_error(std::string("bind/listen on ") + loopback(family) + ": " +
                                 std::strerror(errno));
    // For port 0 the system chose the number during bind, so the address is read back into ss.
    socklen_t got = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &got);
    if (bound)
        *bound = ntohs(family == Family::V4 ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return fd;
}

Fd connect_loopback(Family family, std::uint16_t port, int timeout_ms) {
    // Nonblocking lets the poll below limit how long the connect may take.
    Fd fd(::socket(domain(family), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    sockaddr_storage ss;
    const socklen_t len = loopback_address(family, port, ss);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS) return {};
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return {};
        // Writable means that the connect has finished, not that it succeeded; SO_ERROR holds the
        // outcome, such as ECONNREFUSED.
        int err = 0;
        socklen_t elen = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
        if (err != 0) return {};
    }
    // Callers get a blocking socket back, with its other flags untouched.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void set_nodelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void close_with_reset(Fd& fd) {
    if (!fd) return;
    // Lingering switched on with a time of zero makes close discard unsent data and send a reset
    // instead of a normal end.
    const linger l{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd.reset();
}

bool send_all(int fd, const std::uint8_t* bytes, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could
        // end the process.
        const ssize_t k = ::send(fd, bytes + done, n - done, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        // A nonblocking descriptor with a full buffer waits here for room, 100 ms at a time, with
        // no limit overall.
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (k <= 0) return false;
        // send may take part of the data: after 4 of 10 bytes, the next round sends 6 from offset
        // 4.
        done += static_cast<std::size_t>(k);
    }
    return true;
}

bool send_all(int fd, const Bytes& bytes) {
    return send_all(fd, bytes.data(), bytes.size());
}

Bytes receive_some(int fd, std::size_t n, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so bytes that trickle in do not extend it.
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    Bytes out;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        std::uint8_t buf[4096];
        // Asking for no more than is still wanted leaves later bytes in the socket for the next
        // call. MSG_DONTWAIT prevents blocking if the data poll announced is gone.
        const ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // Zero is end of file; the bytes gathered so far are still returned.
        if (k <= 0) break;
        out.insert(out.end(), buf, buf + k);
    }
    return out;
}

}  // namespace vakor::nettest
