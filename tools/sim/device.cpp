// SPDX-License-Identifier: MIT
#include "sim/device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "sim/line.hpp"

namespace vakor::sim {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

std::runtime_error system_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

timespec to_timespec(Clock::duration d) {
    if (d < Clock::duration::zero()) d = Clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}

// The link's target, or "" when path is not a symbolic link.
std::string link_target(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// Links path to target. An existing link whose target is gone (left by a device that did
// not end cleanly) is replaced; anything else at path is left alone and reported.
void make_link(const std::string& target, const std::string& path) {
    if (::symlink(target.c_str(), path.c_str()) == 0) return;
    if (errno != EEXIST) throw system_error("cannot create the link " + path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        throw std::runtime_error(path + " exists and is not a symbolic link; not replacing it");
    if (::stat(path.c_str(), &st) == 0)
        throw std::runtime_error(path + " already links to " + link_target(path) +
                                 ", which exists (another device?); not replacing it");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw system_error("cannot replace " + path);
    if (::symlink(target.c_str(), path.c_str()) != 0) throw system_error("cannot create the link " + path);
}

// Connects a stream socket to "unix:PATH" or "tcp:HOST:PORT" (HOST numeric, IPv6 in
// brackets or bare). Returns the descriptor, or -1 with errno set (EINVAL: not a socket
// address).
int connect_socket(const std::string& where) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (where.rfind("unix:", 0) == 0) {
        auto& un = reinterpret_cast<sockaddr_un&>(address);
        const std::string path = where.substr(5);
        if (path.empty() || path.size() >= sizeof un.sun_path) {
            errno = EINVAL;
            return -1;
        }
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
        length = sizeof un;
    } else if (where.rfind("tcp:", 0) == 0) {
        const std::size_t colon = where.rfind(':');
        std::string host = where.substr(4, colon - 4);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        char* end = nullptr;
        const unsigned long port = std::strtoul(where.c_str() + colon + 1, &end, 10);
        if (colon <= 4 || *end != '\0' || port == 0 || port > 65535) {
            errno = EINVAL;
            return -1;
        }
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(static_cast<std::uint16_t>(port));
            length = sizeof v4;
        } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(static_cast<std::uint16_t>(port));
            length = sizeof v6;
        } else {
            errno = EINVAL;
            return -1;
        }
    } else {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool is_socket_address(const std::string& where) {
    return where.rfind("unix:", 0) == 0 || where.rfind("tcp:", 0) == 0;
}

struct Packet {
    Bytes bytes;
    std::size_t end = 0;  // stream position just after its last byte
    Clock::time_point at;
};

}  // namespace

struct Device::State {
    std::string link;
    std::string slave_path;
    int master = -1;       // the device's end: the pty master, or the far end served
    int slave = -1;        // the pty's slave, held open; -1 when serving a far end
    bool far_tty = false;  // serving a terminal, whose line settings are its own
    int wake = -1;         // eventfd: stop, or a reply was queued

    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::deque<Reply> queue;
    Responder responder;
    std::function<void(const Exchange&)> on_exchange;
    bool pace = false;
    int data_bits = 8;
    bool parity = false;
    Clock::duration request_timeout = std::chrono::milliseconds(500);
    Bytes received;
    std::vector<Arrival> arrivals;
    std::vector<Exchange> exchanges;
    std::size_t ended = 0;  // exchanges that have ended
    bool playing = false;
    bool stopping = false;
    bool hung_up = false;

    // Guarded by m as well, though only the device thread uses them.
    Bytes pending;                // received bytes not yet cut into packets
    std::size_t pending_pos = 0;  // stream position of pending[0]
    std::deque<Packet> packets;   // complete packets not yet dispatched
    std::size_t mark = 0;         // stream position where the last reply was triggered
    Clock::time_point last_arrival;
    bool master_readable = true;  // false once the master reports an error

    std::thread thread;

    void run();
    void dispatch();
    void cut_packets(Clock::time_point at);
    bool drop_stale_partial(Clock::time_point now);
    void read_input();
    void drain_wake();
    bool wait_until(Clock::time_point deadline);
    bool write_all(const std::uint8_t* p, std::size_t n);
    void play(const std::vector<Chunk>& chunks, std::size_t index);
    void stop_thread();
    void signal_wake() const;
    void start();
    void close_end();
    void close_all();
};

// The rest of a constructor, once the device's end is open in `master`.
void Device::State::start() {
    const int flags = ::fcntl(master, F_GETFL);
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
        throw system_error("cannot make the device's end non-blocking");
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) throw system_error("eventfd");
}

void Device::State::close_end() {
    if (master < 0) return;
    // A terminal's close waits while its output is queued (up to the port's closing_wait,
    // 30 s by default) when the other end does not read: what the device still had to
    // say is dropped instead.
    if (far_tty) ::ioctl(master, TCFLSH, TCOFLUSH);
    ::close(master);
    master = -1;
}

void Device::State::close_all() {
    close_end();
    for (int fd : {slave, wake})
        if (fd >= 0) ::close(fd);
}

void Device::State::signal_wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(wake, &one, sizeof one);
}

void Device::State::drain_wake() {
    std::uint64_t v;
    [[maybe_unused]] const ssize_t r = ::read(wake, &v, sizeof v);
}

// Cuts complete packets out of `pending`; called with m held.
void Device::State::cut_packets(Clock::time_point at) {
    for (;;) {
        std::size_t skip = 0;
        while (skip < pending.size() && pending[skip] != 0x01) ++skip;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(skip));
        pending_pos += skip;
        if (pending.size() < 3) return;
        const std::size_t length = pending[1] | static_cast<std::size_t>(pending[2]) << 8;
        if (length < min_request_length || length > max_request_length) {
            pending.erase(pending.begin());
            ++pending_pos;
            continue;
        }
        if (pending.size() < length) return;
        const auto end = pending.begin() + static_cast<std::ptrdiff_t>(length);
        packets.push_back({Bytes(pending.begin(), end), pending_pos + length, at});
        pending.erase(pending.begin(), end);
        pending_pos += length;
    }
}

// Drops the start byte of a partial packet that has waited too long; called with m held.
bool Device::State::drop_stale_partial(Clock::time_point now) {
    if (pending.empty() || request_timeout == Clock::duration::zero()) return false;
    if (now - last_arrival < request_timeout) return false;
    pending.erase(pending.begin());
    ++pending_pos;
    cut_packets(last_arrival);
    return true;
}

void Device::State::read_input() {
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            const auto now = Clock::now();
            {
                std::lock_guard lock(m);
                const auto count = static_cast<std::size_t>(n);
                received.insert(received.end(), buf, buf + count);
                arrivals.push_back({now, Bytes(buf, buf + count)});
                pending.insert(pending.end(), buf, buf + count);
                last_arrival = now;
                cut_packets(now);
            }
            cv.notify_all();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        // A read of 0 or an error (EIO when no slave is open, which the device's own slave
        // descriptor prevents): stop watching the master rather than spin on it.
        master_readable = false;
        return;
    }
}

// Sleeps until the deadline while taking in whatever arrives; false when asked to stop.
bool Device::State::wait_until(Clock::time_point deadline) {
    for (;;) {
        {
            std::lock_guard lock(m);
            if (stopping) return false;
        }
        const auto now = Clock::now();
        if (now >= deadline) return true;
        pollfd fds[2] = {{wake, POLLIN, 0}, {master_readable ? master : -1, POLLIN, 0}};
        const timespec ts = to_timespec(deadline - now);
        const int r = ::ppoll(fds, 2, &ts, nullptr);
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        if (fds[0].revents & POLLIN) drain_wake();
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) read_input();
    }
}

bool Device::State::write_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(master, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) return false;
        // The slave's input is full: wait for room, taking in input meanwhile.
        {
            std::lock_guard lock(m);
            if (stopping) return false;
        }
        pollfd fds[2] = {{wake, POLLIN, 0},
                         {master, static_cast<short>(POLLOUT | (master_readable ? POLLIN : 0)), 0}};
        const int r = ::ppoll(fds, 2, nullptr, nullptr);
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        if (fds[0].revents & POLLIN) drain_wake();
        if (fds[1].revents & POLLIN) read_input();
        if (fds[1].revents & POLLERR) return false;
    }
    return true;
}

void Device::State::play(const std::vector<Chunk>& chunks, std::size_t index) {
    std::uint64_t char_ns = 0;
    {
        std::lock_guard lock(m);
        if (pace) char_ns = char_time_ns(read_line_rate(master), data_bits, parity);
    }
    // One timeline for the whole reply, so that pauses and wire time do not drift.
    auto t = Clock::now();
    for (const Chunk& chunk : chunks) {
        t += std::chrono::milliseconds(chunk.pause_ms);
        if (!wait_until(t)) return;
        const auto began = Clock::now();
        if (char_ns == 0) {
            if (!write_all(chunk.bytes.data(), chunk.bytes.size())) return;
            t = Clock::now();
            std::lock_guard lock(m);
            auto& exchange = exchanges[index];
            exchange.reply.insert(exchange.reply.end(), chunk.bytes.begin(), chunk.bytes.end());
            exchange.sent.emplace_back(began, t);
            continue;
        }
        // Paced: each character reaches the other end when its last stop bit has gone.
        for (std::uint8_t byte : chunk.bytes) {
            t += std::chrono::nanoseconds(char_ns);
            if (!wait_until(t) || !write_all(&byte, 1)) return;
            std::lock_guard lock(m);
            exchanges[index].reply.push_back(byte);
        }
        std::lock_guard lock(m);
        exchanges[index].sent.emplace_back(began, Clock::now());
    }
}

void Device::State::dispatch() {
    for (;;) {
        std::unique_lock lock(m);
        if (stopping) return;
        std::vector<Chunk> chunks;
        Exchange exchange;
        exchange.at = Clock::now();
        bool answered = true;
        if (!queue.empty() && queue.front().trigger == Trigger::Now) {
            exchange.trigger = Trigger::Now;
            chunks = std::move(queue.front().chunks);
            queue.pop_front();
            mark = received.size();
        } else if (!queue.empty() && queue.front().trigger == Trigger::Bytes &&
                   received.size() - mark >= queue.front().count) {
            const std::size_t count = queue.front().count;
            exchange.trigger = Trigger::Bytes;
            exchange.request.assign(received.begin() + static_cast<std::ptrdiff_t>(mark),
                                    received.begin() + static_cast<std::ptrdiff_t>(mark + count));
            chunks = std::move(queue.front().chunks);
            queue.pop_front();
            mark += count;
        } else if (!packets.empty()) {
            Packet packet = std::move(packets.front());
            packets.pop_front();
            // A reply triggered at or after a packet's last byte (by a byte count) answers it.
            if (packet.end <= mark) continue;
            exchange.at = packet.at;
            exchange.request = std::move(packet.bytes);
            if (!queue.empty() && queue.front().trigger == Trigger::Packet) {
                chunks = std::move(queue.front().chunks);
                queue.pop_front();
                mark = packet.end;
            } else if (queue.empty() && responder) {
                Responder respond = responder;
                playing = true;  // not idle while the responder decides
                lock.unlock();
                chunks = respond(exchange.request);
                lock.lock();
                mark = packet.end;
            } else {
                answered = false;
            }
        } else {
            return;
        }

        std::size_t index = exchanges.size();
        exchanges.push_back(exchange);
        if (answered) {
            playing = true;
            lock.unlock();
            play(chunks, index);
            lock.lock();
        }
        playing = false;
        ++ended;
        Exchange done = exchanges[index];
        auto notify = on_exchange;
        lock.unlock();
        cv.notify_all();
        if (notify) notify(done);
    }
}

void Device::State::run() {
    // Pauses are timed to well under a millisecond: ask for the smallest timer slack.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (;;) {
        dispatch();
        Clock::time_point deadline = Clock::time_point::max();
        {
            std::lock_guard lock(m);
            if (stopping) return;
            if (!pending.empty() && request_timeout != Clock::duration::zero())
                deadline = last_arrival + request_timeout;
        }
        pollfd fds[2] = {{wake, POLLIN, 0}, {master_readable ? master : -1, POLLIN, 0}};
        timespec ts{};
        const timespec* timeout = nullptr;
        if (deadline != Clock::time_point::max()) {
            ts = to_timespec(deadline - Clock::now());
            timeout = &ts;
        }
        const int r = ::ppoll(fds, 2, timeout, nullptr);
        if (r < 0 && errno != EINTR) return;
        if (r > 0 && (fds[0].revents & POLLIN)) drain_wake();
        if (r > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_input();
        if (r == 0) {
            std::lock_guard lock(m);
            drop_stale_partial(Clock::now());
        }
    }
}

void Device::State::stop_thread() {
    {
        std::lock_guard lock(m);
        stopping = true;
    }
    signal_wake();
    if (thread.joinable()) thread.join();
}

Device::Device(const std::string& dir, const std::string& name) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.link = dir + "/" + name;
    try {
        s.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (s.master < 0) throw system_error("posix_openpt");
        if (::grantpt(s.master) != 0) throw system_error("grantpt");
        if (::unlockpt(s.master) != 0) throw system_error("unlockpt");
        char name_buf[128];
        if (::ptsname_r(s.master, name_buf, sizeof name_buf) != 0) throw system_error("ptsname_r");
        s.slave_path = name_buf;
        // Held open for the device's life: without it, reads on the master fail with EIO
        // whenever no one else has the slave open, and the pty's number could be reused.
        s.slave = ::open(s.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (s.slave < 0) throw system_error("cannot open " + s.slave_path);
        if (!make_raw(s.slave)) throw system_error("cannot make " + s.slave_path + " raw");
        s.start();
        make_link(s.slave_path, s.link);
    } catch (...) {
        s.close_all();
        throw;
    }
    s.thread = std::thread([&s] { s.run(); });
}

Device::Device(const FarEnd& far) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.slave_path = far.where;
    try {
        if (is_socket_address(far.where)) {
            s.master = connect_socket(far.where);
            if (s.master < 0) throw system_error("cannot connect to " + far.where);
        } else {
            s.master = ::open(far.where.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            if (s.master < 0) throw system_error("cannot open " + far.where);
            if (!make_raw(s.master)) throw system_error("cannot make " + far.where + " raw");
            s.far_tty = true;
        }
        s.start();
    } catch (...) {
        s.close_all();
        throw;
    }
    if (!far.hold) start_serving();
}

void Device::start_serving() {
    State& s = *state_;
    if (!s.thread.joinable()) s.thread = std::thread([&s] { s.run(); });
}

Device::~Device() {
    State& s = *state_;
    s.stop_thread();
    s.close_all();
    // Only our own link: someone may have put another in its place meanwhile.
    if (!s.link.empty() && link_target(s.link) == s.slave_path) ::unlink(s.link.c_str());
}

const std::string& Device::link_path() const {
    return state_->link;
}
const std::string& Device::slave_path() const {
    return state_->slave_path;
}

int Device::master_fd() const {
    std::lock_guard lock(state_->m);
    return state_->master;
}

bool Device::set_line(std::uint32_t baud, int data_bits, char parity, bool two_stop_bits) {
    std::lock_guard lock(state_->m);
    if (!state_->far_tty || state_->master < 0) return true;
    return sim::set_line(state_->master, baud, data_bits, parity, two_stop_bits);
}

void Device::queue(Reply r) {
    {
        std::lock_guard lock(state_->m);
        if (state_->hung_up) return;
        state_->queue.push_back(std::move(r));
    }
    state_->signal_wake();
}

void Device::set_responder(Responder responder) {
    std::lock_guard lock(state_->m);
    state_->responder = std::move(responder);
}

void Device::set_pace(bool on, int data_bits, bool parity) {
    if (data_bits < 5 || data_bits > 8) throw std::invalid_argument("data bits must be 5 to 8");
    std::lock_guard lock(state_->m);
    state_->pace = on;
    state_->data_bits = data_bits;
    state_->parity = parity;
}

void Device::set_on_exchange(std::function<void(const Exchange&)> on_exchange) {
    std::lock_guard lock(state_->m);
    state_->on_exchange = std::move(on_exchange);
}

void Device::set_request_timeout(std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(state_->m);
        state_->request_timeout = timeout;
    }
    state_->signal_wake();
}

Bytes Device::received() const {
    std::lock_guard lock(state_->m);
    return state_->received;
}

std::vector<Arrival> Device::arrivals() const {
    std::lock_guard lock(state_->m);
    return state_->arrivals;
}

std::vector<Exchange> Device::exchanges() const {
    std::lock_guard lock(state_->m);
    return state_->exchanges;
}

bool Device::wait_received(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->received.size() >= n; });
}

bool Device::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->queue.empty() && !state_->playing; });
}

bool Device::wait_exchanges(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->ended >= n; });
}

bool Device::wait_delivered(std::chrono::milliseconds timeout) const {
    // Nothing signals that the other end has read its input, so this looks every few
    // milliseconds; it runs only when the device is about to go away. On a pty the bytes
    // wait in the slave's input; on a far end served, in its own output queue (TIOCOUTQ,
    // which is SIOCOUTQ on a socket).
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int waiting = 0;
        const int fd = state_->slave >= 0 ? state_->slave : master_fd();
        const unsigned long request = state_->slave >= 0 ? FIONREAD : TIOCOUTQ;
        if (fd < 0 || ::ioctl(fd, request, &waiting) != 0 || waiting == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Device::hang_up() {
    State& s = *state_;
    s.stop_thread();
    std::lock_guard lock(s.m);
    s.close_end();
    s.queue.clear();
    s.playing = false;
    s.hung_up = true;
    s.cv.notify_all();
}

Reply reply(Bytes bytes) {
    Reply r;
    r.chunks.push_back({0, std::move(bytes)});
    return r;
}

Bytes make_packet(const Bytes& body) {
    const std::size_t length = body.size() + 5;
    Bytes p;
    p.reserve(length);
    p.push_back(0x01);
    p.push_back(static_cast<std::uint8_t>(length & 0xFF));
    p.push_back(static_cast<std::uint8_t>(length >> 8 & 0xFF));
    p.insert(p.end(), body.begin(), body.end());
    std::uint8_t a = 0;
    for (std::uint8_t b : p) a ^= b;
    p.push_back(a);
    p.push_back(static_cast<std::uint8_t>(a ^ 0xFF));
    return p;
}

}  // namespace vakor::sim
