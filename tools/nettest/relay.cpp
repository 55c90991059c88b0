// SPDX-License-Identifier: MIT
#include "nettest/relay.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

namespace vakor::nettest {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t max_pending = 64 * 1024;  // per direction: beyond this, the source is not read

// A run of wire bytes that leaves at `release`. `sent` counts what the socket has taken so far, so
// a partial send resumes at bytes[sent].
struct Segment {
    Clock::time_point release;
    Bytes bytes;
    std::size_t sent = 0;
};

struct Flow {  // one direction of one connection
    explicit Flow(bool telnet) : decoder(telnet) {}
    Decoder decoder;
    // Decoded data bytes of this connection; the size is the offset that hold_from rules are
    // compared with.
    Bytes data;
    std::size_t chunks = 0;
    std::deque<Segment> pending;
    std::size_t pending_bytes = 0;
    bool eof = false;   // the source has ended
    bool shut = false;  // ... and the destination was told
    // Release time of the newest segment queued. It does not go back, which keeps the queue in
    // time order.
    Clock::time_point last_release{};
};

struct Connection {
    Connection(std::size_t n, Fd c, Fd s, bool telnet)
        : number(n), client(std::move(c)), server(std::move(s)), flows{Flow(telnet), Flow(telnet)} {}
    std::size_t number;
    Fd client, server;
    Flow flows[2];  // ToServer, ToClient
    Fd& source(int d) { return d == 0 ? client : server; }
    Fd& destination(int d) { return d == 0 ? server : client; }
};

// `at` is an offset in data bytes for From and a count of reads for Chunk.
struct Rule {
    enum class Type { From, Chunk } type;
    Direction direction;
    std::size_t at;
    Relay::Ms duration;
};

int index_of(Direction d) {
    return d == Direction::ToServer ? 0 : 1;
}

}  // namespace

// The constructor fills this in before the thread starts. From then on the mutex guards what
// callers and the thread share, while the target, the listener and `start` stay unchanged and are
// read without it.
struct Relay::State {
    Family target_family;
    std::uint16_t target_port;
    bool telnet;
    Family listen_family;
    std::uint16_t port = 0;
    Fd listener;
    Wakeup wake;
    Clock::time_point start = Clock::now();

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Rule> rules;
    Clock::time_point stall_until[2]{};
    bool reset_requested = false;
    bool stopping = false;
    std::vector<LogEntry> log;
    std::string log_file;
    std::size_t accepted = 0;
    std::vector<std::unique_ptr<Connection>> connections;  // touched by the thread only
    Bytes latest_data[2];

    std::thread thread;

    // Call with the mutex held.
    void record(LogEntry entry) {
        if (!log_file.empty()) {
            std::ofstream out(log_file, std::ios::app);
            out << Relay::format(entry, start) << "\n";
        }
        log.push_back(std::move(entry));
        changed.notify_all();
    }

    // Connects to the server before taking the mutex, so a slow connect does not block callers. A
    // failed connect still counts as a connection: it gets a number, clears the latest data and
    // logs a Reset with no Open before it.
    void accept_one() {
        Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) return;
        Fd server = connect_loopback(target_family, target_port);
        std::lock_guard lock(mutex);
        const std::size_t n = ++accepted;
        latest_data[0].clear();
        latest_data[1].clear();
        if (!server) {
            record({Clock::now(), n, Direction::ToServer, LogEntry::What::Reset, {}, {}});
            close_with_reset(client);
            return;
        }
        set_nodelay(client.get());
        set_nodelay(server.get());
        set_nonblocking(client.get());
        set_nonblocking(server.get());
        record({Clock::now(), n, Direction::ToServer, LogEntry::What::Open, {}, {}});
        connections.push_back(std::make_unique<Connection>(n, std::move(client), std::move(server), telnet));
    }

    // Reads what the source has and queues it, cut where the rules hold bytes back.
    // Returns false when the connection must be reset.
    bool read_side(Connection& c, int d) {
        std::uint8_t buf[16384];
        const ssize_t k = ::recv(c.source(d).get(), buf, sizeof buf, MSG_DONTWAIT);
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        Flow& f = c.flows[d];
        const auto now = Clock::now();
        const Direction dir = d == 0 ? Direction::ToServer : Direction::ToClient;
        std::lock_guard lock(mutex);
        if (k < 0) {
            record({now, c.number, dir, LogEntry::What::Reset, {}, {}});
            return false;
        }
        if (k == 0) {
            // Ends one direction only: queued bytes still go out, and the other direction keeps
            // running.
            f.eof = true;
            record({now, c.number, dir, LogEntry::What::Close, {}, {}});
            return true;
        }
        LogEntry entry{now, c.number, dir, LogEntry::What::Data, Bytes(buf, buf + k), {}};
        // A chunk is whatever one recv returned, so its borders follow arrival and buffer size,
        // not the sender's writes.
        const std::size_t chunk = f.chunks++;
        Ms chunk_delay{0};
        for (const auto& r : rules)
            if (r.type == Rule::Type::Chunk && r.direction == dir && r.at == chunk)
                chunk_delay = std::max(chunk_delay, r.duration);
        // A chunk read at 100 ms with a 50 ms delay leaves at 150 ms, but at 300 ms if the bytes
        // before it are held until then.
        const Clock::time_point until = std::max(f.last_release, now + chunk_delay);
        queue_chunk(c, d, entry, buf, static_cast<std::size_t>(k), until, now);
        return true;
    }

    // Decodes a chunk byte by byte and queues it: each byte leaves at `until` or, from a data
    // byte a rule holds back on, later; a new segment starts where that time changes. Call with
    // the mutex held.
    void queue_chunk(Connection& c, int d, LogEntry& entry, const std::uint8_t* buf, std::size_t n,
                     Clock::time_point until, Clock::time_point now) {
        Flow& f = c.flows[d];
        const Direction dir = d == 0 ? Direction::ToServer : Direction::ToClient;
        std::size_t from = 0;
        // Where the wire sequence of the current byte begins. A data byte sent as two wire bytes
        // at 4 and 5 is cut at 4, so the pair stays together; a sequence begun in an earlier chunk
        // is cut at 0, as its start is already queued.
        std::size_t mark = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!f.decoder.in_sequence()) mark = i;
            std::uint8_t value = 0;
            // Bytes that yield no data byte, such as Telnet commands, do not advance the offset
            // but are still forwarded.
            if (!f.decoder.feed_byte(buf[i], entry.events, &value)) continue;
            const std::size_t offset = f.data.size();
            f.data.push_back(value);
            latest_data[d].push_back(value);
            for (const auto& r : rules) {
                // Equality makes a rule fire at one byte per connection; later bytes wait because
                // `until`, and then last_release, carry the new time on. A rule added after its
                // offset has passed does nothing there.
                if (r.type != Rule::Type::From || r.direction != dir || r.at != offset) continue;
                // For ten plain bytes read first at 100 ms, with `at` 3 and 50 ms, bytes 0 to 2
                // are queued for 100 ms and 3 to 9 for 150 ms.
                const auto held = std::max(until, now + r.duration);
                if (held == until) continue;
                // A second, longer rule on the same byte finds `from` equal to `mark`: push skips
                // the empty range and just `until` moves.
                push(f, until, buf, from, mark);
                from = mark;
                until = held;
            }
        }
        push(f, until, buf, from, n);
        record(std::move(entry));
    }

    // Queues buf[from, to). Raising release to last_release keeps the queue sorted, which
    // write_side relies on when it looks at the front segment alone.
    static void push(Flow& f, Clock::time_point release, const std::uint8_t* buf, std::size_t from,
                     std::size_t to) {
        if (to <= from) return;
        release = std::max(release, f.last_release);
        f.last_release = release;
        f.pending.push_back(Segment{release, Bytes(buf + from, buf + to), 0});
        f.pending_bytes += to - from;
    }

    // Sends what may leave now. Returns false when the connection must be reset.
    bool write_side(Connection& c, int d, Clock::time_point now) {
        Flow& f = c.flows[d];
        while (!f.pending.empty()) {
            Segment& s = f.pending.front();
            if (s.release > now || stall_until[d] > now) return true;
            const ssize_t k = ::send(c.destination(d).get(), s.bytes.data() + s.sent, s.bytes.size() - s.sent,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (k < 0 && (errno == EAGAIN || errno == EINTR)) return true;
            if (k < 0) return false;
            s.sent += static_cast<std::size_t>(k);
            f.pending_bytes -= static_cast<std::size_t>(k);
            if (s.sent < s.bytes.size()) return true;
            f.pending.pop_front();
        }
        // The end of stream is passed on after the last queued byte, so held bytes are not cut
        // off. The destination can still send the other way.
        if (f.eof && !f.shut) {
            ::shutdown(c.destination(d).get(), SHUT_WR);
            f.shut = true;
        }
        return true;
    }

    void run() {
        for (;;) {
            std::vector<pollfd> fds{{wake.fd(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
            auto now = Clock::now();
            Clock::time_point next = now + std::chrono::seconds(1);
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                // Done here because connections belong to this thread. Segments still queued are
                // dropped with them.
                if (reset_requested) {
                    for (auto& c : connections) {
                        record({now, c->number, Direction::ToServer, LogEntry::What::Reset, {}, {}});
                        close_with_reset(c->client);
                        close_with_reset(c->server);
                    }
                    connections.clear();
                    reset_requested = false;
                }
                for (auto& c : connections) {
                    for (int d = 0; d < 2; ++d) {
                        Flow& f = c->flows[d];
                        short in = (!f.eof && f.pending_bytes < max_pending) ? POLLIN : 0;
                        short out = 0;
                        if (!f.pending.empty()) {
                            const auto release = std::max(f.pending.front().release, stall_until[d]);
                            // POLLOUT is asked for only when bytes are due; a writable socket
                            // whose bytes are held would make poll return at once, over and over.
                            if (release <= now)
                                out = POLLOUT;
                            else
                                next = std::min(next, release);
                        }
                        // Four entries per connection, source then destination for each direction;
                        // the loop after poll steps through them in this order.
                        fds.push_back({c->source(d).get(), in, 0});
                        fds.push_back({c->destination(d).get(), out, 0});
                    }
                }
            }
            // The cast rounds down, so 1 ms is added: 1.4 ms left becomes 2 ms, and poll does not
            // time out just before the release.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
            ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
            if (fds[0].revents & POLLIN) wake.drain();
            if (fds[1].revents & POLLIN) accept_one();
            now = Clock::now();
            std::size_t i = 2;
            for (auto it = connections.begin(); it != connections.end();) {
                Connection& c = **it;
                bool ok = true;
                // A connection accepted in this pass sits at the end with no poll entries yet, so
                // the size check leaves it for the next pass. `i` moves on by four per older
                // connection even after a failure, which keeps the rest aligned.
                for (int d = 0; d < 2 && i + 1 < fds.size(); ++d, i += 2) {
                    if (fds[i].fd == c.source(d).get() && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        ok = read_side(c, d) && ok;
                    // Tried without looking at POLLOUT, so that bytes just read with no delay
                    // leave in the same pass.
                    if (ok) ok = write_side(c, d, Clock::now());
                }
                const bool done = c.flows[0].shut && c.flows[1].shut;
                if (!ok || done) {
                    if (!ok) {
                        close_with_reset(c.client);
                        close_with_reset(c.server);
                    }
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
};

Relay::Relay(Family target_family, std::uint16_t target_port, bool telnet, Family listen_family)
    : state_(std::make_unique<State>()) {
    state_->target_family = target_family;
    state_->target_port = target_port;
    state_->telnet = telnet;
    state_->listen_family = listen_family;
    state_->listener = listen_loopback(listen_family, 0, &state_->port);
    // Started last, because the thread reads the fields above without the mutex.
    state_->thread = std::thread([s = state_.get()] { s->run(); });
}

Relay::~Relay() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    // Without this the thread would see the flag only when poll next returned, up to about a
    // second later.
    state_->wake.notify();
    state_->thread.join();
}

Family Relay::family() const {
    return state_->listen_family;
}
std::uint16_t Relay::port() const {
    return state_->port;
}
std::string Relay::url() const {
    return std::string(state_->telnet ? "rfc2217://" : "tcp://") + url_host(state_->listen_family) + ":" +
           std::to_string(state_->port);
}

// Needs no wake: rules are looked at when a chunk is read, so bytes already queued keep their
// time.
void Relay::hold_from(Direction direction, std::size_t at_data_byte, Ms duration) {
    std::lock_guard lock(state_->mutex);
    state_->rules.push_back({Rule::Type::From, direction, at_data_byte, duration});
}

void Relay::delay_chunk(Direction direction, std::size_t chunk, Ms duration) {
    std::lock_guard lock(state_->mutex);
    state_->rules.push_back({Rule::Type::Chunk, direction, chunk, duration});
}

void Relay::stall(Direction direction, Ms duration) {
    {
        std::lock_guard lock(state_->mutex);
        // Replaces an earlier stall instead of adding to it, so a shorter call can end one sooner.
        // Queued bytes are covered too, as the check comes at send time.
        state_->stall_until[index_of(direction)] = Clock::now() + duration;
    }
    state_->wake.notify();
}

// Segments already queued keep the release time a rule gave them.
void Relay::clear_rules() {
    std::lock_guard lock(state_->mutex);
    state_->rules.clear();
    state_->stall_until[0] = state_->stall_until[1] = Clock::time_point{};
}

// Returns before the resets have happened; the thread carries them out on its next pass.
void Relay::reset_all() {
    {
        std::lock_guard lock(state_->mutex);
        state_->reset_requested = true;
    }
    state_->wake.notify();
}

std::vector<LogEntry> Relay::log() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

std::string Relay::format(const LogEntry& e, Clock::time_point start) {
    char head[64];
    std::snprintf(head, sizeof head, "+%.6f #%zu %c ", std::chrono::duration<double>(e.at - start).count(),
                  e.connection, e.direction == Direction::ToServer ? '>' : '<');
    std::string s = head;
    switch (e.what) {
        case LogEntry::What::Open:
            return s + "open";
        case LogEntry::What::Close:
            return s + "end of stream";
        case LogEntry::What::Reset:
            return s + "reset";
        case LogEntry::What::Data:
            break;
    }
    s += std::to_string(e.bytes.size()) + " bytes " + hex(e.bytes) + " |";
    for (std::size_t i = 0; i < e.events.size(); ++i) s += (i ? "; " : " ") + describe(e.events[i]);
    return s;
}

std::string Relay::log_text() const {
    std::string text;
    // log() copies the entries under the mutex, and the formatting then runs without it.
    for (const auto& e : log()) text += format(e, state_->start) + "\n";
    return text;
}

void Relay::set_log_file(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->log_file = path;
}

std::size_t Relay::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

Bytes Relay::data(Direction direction) const {
    std::lock_guard lock(state_->mutex);
    return state_->latest_data[index_of(direction)];
}

// Returns false on timeout. The count starts again from zero when another client is accepted, and
// an n of 0 succeeds at once.
bool Relay::wait_data(Direction direction, std::size_t n, Ms timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return state_->latest_data[index_of(direction)].size() >= n; });
}

}  // namespace vakor::nettest
