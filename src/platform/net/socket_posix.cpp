// SPDX-License-Identifier: MIT
// The socket seam on BSD sockets and poll (Linux).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/mapped/host.hpp"
#include "platform/net/addresses.hpp"
#include "platform/net/socket.hpp"

namespace vakor::net {

namespace {

// By the keepalive values alone, a silent idle connection is given up after about 16 s: 10 s idle,
// then 3 probes 2 s apart (10 + 3 * 2). The user timeout covers the other case, sent bytes that
// stay unacknowledged.
constexpr int kKeepIdleSeconds = 10;
constexpr int kKeepIntervalSeconds = 2;
constexpr int kKeepProbes = 3;
constexpr unsigned kUserTimeoutMs = 10'000;

int fd_of(Socket socket) {
    return static_cast<int>(socket);
}

void set_int(int fd, int level, int option, int value) {
    setsockopt(fd, level, option, &value, sizeof value);  // a system without it keeps its default
}

// Shared by connect, send and receive. The send and receive loops filter out EINTR before calling
// this, because here it would fall to the default and report a live connection as Lost.
Status status_of(int error) {
    switch (error) {
        // On Linux both names have the same value, and two equal case labels do not compile, hence
        // the #if.
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINPROGRESS:
            return Status::WouldBlock;
        case ECONNREFUSED:
            return Status::Refused;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
        case EADDRNOTAVAIL:
        case EAFNOSUPPORT:
            return Status::Unreachable;
        default:
            return Status::Lost;
    }
}

}  // namespace

int resolve(const char* host, std::uint16_t port, Endpoint* out, int capacity, Status* status) {
    return addresses::resolve(host, port, out, capacity, status, ::inet_pton, ::getaddrinfo, ::freeaddrinfo,
                              ::gai_strerror);
}

Status connect_start(const Endpoint& endpoint, Socket* out) {
    *out = kNoSocket;
    const auto* address = reinterpret_cast<const sockaddr*>(endpoint.storage);
    // Both flags are set as the socket is made, so no other thread can fork and exec between
    // creation and a later fcntl and leak the descriptor.
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return status_of(errno);
    set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
    set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds);
    set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepProbes);
    set_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kUserTimeoutMs));
    set_int(fd, SOL_SOCKET, SO_SNDBUF, 1);  // the kernel raises it to its minimum
    int result = 0;
    do {
        result = ::connect(fd, address, static_cast<socklen_t>(endpoint.length));
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        *out = fd;
        return Status::Ok;
    }
    // errno is read before ::close, which may overwrite it.
    const Status status = status_of(errno);
    if (status != Status::WouldBlock) {
        ::close(fd);
        return status;
    }
    *out = fd;
    return Status::WouldBlock;
}

Status connect_result(Socket socket) {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so the failure is reported once and a second call would say
    // Ok. It is 0 as well while the connect is still in progress, which is why the caller waits
    // for writable first.
    if (getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return status_of(errno);
    return error == 0 ? Status::Ok : status_of(error);
}

Status send_some(Socket socket, const void* data, std::size_t count, std::size_t* sent) {
    *sent = 0;
    for (;;) {
        // MSG_NOSIGNAL turns a send on a broken connection into EPIPE, hence Lost, where SIGPIPE
        // would by default end the process. A short send is Ok: if 60 of 100 bytes fit, *sent is
        // 60 and the caller keeps the other 40.
        const ssize_t n = ::send(fd_of(socket), data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            *sent = static_cast<std::size_t>(n);
            return Status::Ok;
        }
        if (errno != EINTR) return status_of(errno);
    }
}

Status receive_some(Socket socket, void* buffer, std::size_t count, std::size_t* received) {
    *received = 0;
    for (;;) {
        const ssize_t n = ::recv(fd_of(socket), buffer, count, MSG_DONTWAIT);
        if (n > 0) {
            *received = static_cast<std::size_t>(n);
            return Status::Ok;
        }
        if (n == 0) return count == 0 ? Status::Ok : Status::Closed;
        if (errno != EINTR) return status_of(errno);
    }
}

void acknowledge_at_once(Socket socket) {
    set_int(fd_of(socket), IPPROTO_TCP, TCP_QUICKACK, 1);  // the kernel clears it again
}

Status unacknowledged(Socket socket, std::size_t* bytes) {
    int queued = 0;
    // The count covers bytes still unsent as well as those in flight. On Lost, *bytes is left
    // untouched.
    if (ioctl(fd_of(socket), SIOCOUTQ, &queued) != 0 || queued < 0) return Status::Lost;
    *bytes = static_cast<std::size_t>(queued);
    return Status::Ok;
}

Status wait(Socket socket, bool for_read, bool for_write, Nanos deadline, Ready* ready) {
    *ready = Ready{};
    pollfd fds{fd_of(socket), static_cast<short>((for_read ? POLLIN : 0) | (for_write ? POLLOUT : 0)), 0};
    for (;;) {
        const Nanos now = now_ns();
        Nanos left = deadline == kNever ? -1 : deadline - now;
        if (left < 0 && deadline != kNever) left = 0;
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
        if constexpr (sizeof(time_t) < sizeof(Nanos)) {
            // A 32-bit time_t (armhf): a wait beyond about 68 years is cut to its longest
            // rather than wrapped to a negative time that ppoll refuses.
            if (left / 1'000'000'000 > std::numeric_limits<time_t>::max()) {
                timeout.tv_sec = std::numeric_limits<time_t>::max();
                timeout.tv_nsec = 0;
            }
        }
        const int n = ppoll(&fds, 1, deadline == kNever ? nullptr : &timeout, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Status::Lost;
        }
        if (n == 0) return Status::WouldBlock;
        ready->readable = (fds.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        ready->writable = (fds.revents & POLLOUT) != 0;
        ready->failed = (fds.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        return Status::Ok;
    }
}

void wake(Socket socket) {
    // The shutdown makes a poll for reading return and later receives yield 0 bytes, so
    // receive_some reports Closed. The descriptor stays open, so its number cannot be reused while
    // another thread still waits on it.
    shutdown(fd_of(socket), SHUT_RD);
}

void close(Socket socket, bool reset) {
    if (socket == kNoSocket) return;
    if (reset) {
        // Linger on with a time of 0 makes the ::close below drop unsent bytes and send a reset,
        // so it has to be set first.
        const linger abort{1, 0};
        setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd_of(socket));
}

}  // namespace vakor::net
