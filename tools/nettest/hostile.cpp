// SPDX-License-Identifier: MIT
#include "nettest/hostile.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "sim/replies.hpp"

namespace vakor::nettest {

using namespace telnet;
using Clock = std::chrono::steady_clock;

namespace {

// One table serves both lookups, so a name printed for a mode parses back to it. A mode without a
// row would print as "?" and could not be chosen by name.
const struct {
    Misbehaviour mode;
    const char* name;
} mode_names[] = {
    {Misbehaviour::None, "none"},
    {Misbehaviour::Silent, "silent"},
    {Misbehaviour::WrongValues, "wrong-values"},
    {Misbehaviour::Flood, "flood"},
    {Misbehaviour::EndlessSub, "endless-sub"},
    {Misbehaviour::Split, "split"},
    {Misbehaviour::NoBinaryCr, "no-binary-cr"},
    {Misbehaviour::ResetMidReply, "reset-mid-reply"},
};

// WILL and WONT speak of the sender's own side, DO and DONT of the receiver's. The same test
// therefore gives opposite indexes for our commands and the client's: our DO is filed under 1, and
// so is the client's WILL that answers it.
bool server_side(std::uint8_t verb) {
    return verb == WILL || verb == WONT;
}  // about the sender's side

// Counts the client's negotiation commands that could draw an answer, whether or not one is sent.
// Past the limit they are still recorded as replies, but the server stays quiet.
constexpr std::size_t max_answers = 4096;  // per connection: the server itself can never loop

}  // namespace

std::string misbehaviour_name(Misbehaviour m) {
    for (const auto& n : mode_names)
        if (n.mode == m) return n.name;
    return "?";
}

// *m is written only on a match, so the caller must look at the result before using it.
bool misbehaviour_from_name(const std::string& name, Misbehaviour* m) {
    for (const auto& n : mode_names)
        if (name == n.name) {
            *m = n.mode;
            return true;
        }
    return false;
}

// Lives on the heap behind HostileServer, so its address stays the same for the thread and for the
// Session's reference to it.
struct HostileServer::State {
    Misbehaviour mode;
    Family family;
    std::uint16_t port = 0;
    Fd listener;
    Wakeup wake;

    // Guards the stop flag, the counters and the recorded vectors below. It is mutable because the
    // const getters lock it too. Mode, family and port are set before the thread starts and not
    // written again, so they are read without it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::size_t accepted = 0;
    std::size_t ended = 0;
    std::vector<Request> requests;
    std::vector<ComPortExchange> exchanges;
    std::vector<Event> received;
    Bytes latest_data;
    std::thread thread;

    bool stop_requested() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // One connection, start to end.
    struct Session {
        State& s;
        Fd fd;
        std::size_t number;
        Decoder decoder;
        // Cleared when a send fails or the server resets the connection. From then on send does
        // nothing and run leaves its loops.
        bool alive = true;
        // Zero means nothing was said yet, which equals neither yes nor no: the first WILL or DO
        // about an option we never raised gets an answer, while a first WONT or DONT gets none.
        std::size_t answers = 0;
        // What each side has said last about an option: [0] our WILL/WONT, [1] our DO/DONT.
        std::uint8_t ours[2][256]{};
        bool waiting[2][256]{};  // our WILL or DO not answered yet
        bool notified = false;
        // Our requests by side ([0] WILL/WONT, [1] DO/DONT) and option, as indexes into
        // s.requests, and the first of each without a reply.
        std::vector<std::size_t> keyed[2][256];
        // Keeping the position avoids a search through the list for every reply, which matters
        // after a flood. With requests 5 and 40 in one list, the first reply goes to 5, the second
        // to 40, and a third also to 40, whose count becomes 2.
        std::size_t next_open[2][256]{};
        std::uint32_t baud = 9600;
        std::uint8_t datasize = 8, parity = 1, stopsize = 1;
        Bytes pending_request;  // data bytes not yet cut into requests
        bool replied_once = false;

        Session(State& st, Fd f, std::size_t n) : s(st), fd(std::move(f)), number(n) {}

        // In split mode a reply of 100 bytes takes at least 100 ms, and the thread handles no
        // input meanwhile. A failed send is not reported to the caller; it only clears alive.
        void send(const Bytes& bytes) {
            if (!alive || bytes.empty()) return;
            if (s.mode == Misbehaviour::Split) {
                for (const std::uint8_t b : bytes) {
                    if (!send_all(fd.get(), &b, 1)) {
                        alive = false;
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return;
            }
            if (!send_all(fd.get(), bytes)) alive = false;
        }

        // Call with the mutex held.
        void add_request(std::uint8_t verb, std::uint8_t option) {
            // The index is taken before the push, so it is that of the entry added on the next
            // line. Indexes stay good when the vector grows, where pointers would not.
            keyed[server_side(verb) ? 0 : 1][option].push_back(s.requests.size());
            s.requests.push_back({number, verb, option, 0});
        }

        // Sends a command of our own and records it as a request that may be replied to. Answers
        // to the client go straight to send instead, so they have no entry in requests. The lock
        // is dropped before sending, so a slow client does not hold up the getters.
        void negotiate(std::uint8_t verb, std::uint8_t option) {
            {
                std::lock_guard lock(s.mutex);
                add_request(verb, option);
            }
            const int side = server_side(verb) ? 0 : 1;
            ours[side][option] = verb;
            waiting[side][option] = verb == WILL || verb == DO;
            send(negotiation(verb, option));
        }

        // The client's data out to the device, the device's reply back.
        void data_in(const Bytes& bytes) {
            {
                std::lock_guard lock(s.mutex);
                s.latest_data.insert(s.latest_data.end(), bytes.begin(), bytes.end());
            }
            for (const std::uint8_t b : bytes) {
                // The CR may have come in an earlier call, since the buffer outlives it. If the CR
                // closed a packet that was already cut out, its NUL is left in front and the
                // search for 0x01 skips it.
                if (s.mode == Misbehaviour::NoBinaryCr && b == 0 && !pending_request.empty() &&
                    pending_request.back() == '\r')
                    continue;  // CR NUL is a CR
                pending_request.push_back(b);
            }
            // Cuts out as many whole packets as the buffer holds: byte 0 is 0x01 and bytes 1 and 2
            // are the length, low byte first, so 0x10 0x01 reads as 16 + 256 = 272. An unfinished
            // packet stays for the next call; with no 0x01 at all, the buffer is emptied.
            for (;;) {
                const auto start = std::find(pending_request.begin(), pending_request.end(), 0x01);
                pending_request.erase(pending_request.begin(), start);
                if (pending_request.size() < 3) return;
                const std::size_t length = pending_request[1] | pending_request[2] << 8;
                if (length < sim::min_request_length || length > sim::max_request_length) {
                    // Only the 0x01 is dropped, not the supposed packet, because a real start may
                    // lie within the bytes after it.
                    pending_request.erase(pending_request.begin());
                    continue;
                }
                if (pending_request.size() < length) return;
                const Bytes packet(pending_request.begin(), pending_request.begin() + length);
                pending_request.erase(pending_request.begin(), pending_request.begin() + length);
                const sim::Request request = sim::parse_request(packet);
                if (!request.valid) continue;
                Bytes reply;
                for (const auto& chunk : sim::build_reply(sim::ReplySpec{}, request))
                    reply.insert(reply.end(), chunk.bytes.begin(), chunk.bytes.end());
                data_out(reply);
            }
        }

        void data_out(const Bytes& reply) {
            Bytes wire;
            for (const std::uint8_t b : reply) {
                wire.push_back(b);
                // Telnet takes a lone 0xFF as the start of a command, so a data byte 0xFF goes out
                // twice.
                if (b == IAC) wire.push_back(IAC);
                if (b == '\r' && s.mode == Misbehaviour::NoBinaryCr) wire.push_back(0);
            }
            if (s.mode == Misbehaviour::ResetMidReply && !replied_once) {
                replied_once = true;
                // Half is counted in wire bytes, after the doubling: 9 bytes send 4. Later
                // requests of the same batch end in send, which does nothing once alive is false.
                send(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(wire.size() / 2)));
                close_with_reset(fd);
                alive = false;
                return;
            }
            send(wire);
        }

        bool accepts(std::uint8_t verb, std::uint8_t option) const {
            if (option == BINARY) return s.mode != Misbehaviour::NoBinaryCr;
            if (verb == WILL) return option == SGA || option == COM_PORT;  // the client's side
            return option == SGA || option == ECHO_OPTION;                 // ours, asked by DO
        }

        // A client's negotiation: counted as a reply to our last command about the option of
        // the other side, and answered only when it changes what was agreed.
        void client_negotiation(std::uint8_t verb, std::uint8_t option) {
            {
                std::lock_guard lock(s.mutex);
                // The oldest request about the option still without a reply; when every one has
                // had its reply, this one is a second reply to the latest.
                const int key = server_side(verb) ? 1 : 0;  // a client WILL answers our DO/DONT
                const auto& list = keyed[key][option];
                std::size_t& open = next_open[key][option];
                if (open < list.size())
                    ++s.requests[list[open++]].replies;
                else if (!list.empty())
                    ++s.requests[list.back()].replies;
            }
            if (s.mode == Misbehaviour::Silent || s.mode == Misbehaviour::Flood ||
                s.mode == Misbehaviour::EndlessSub)
                return;
            if (++answers > max_answers) return;
            const int side = server_side(verb) ? 1 : 0;  // the client's WILL concerns our DO
            std::uint8_t& said = ours[side][option];
            const bool was_waiting = std::exchange(waiting[side][option], false);
            const std::uint8_t yes = side == 1 ? DO : WILL, no = side == 1 ? DONT : WONT;
            if (verb == WILL || verb == DO) {
                const std::uint8_t answer = accepts(verb, option) ? yes : no;
                // Staying silent when nothing changes is what keeps two well-behaved ends from
                // looping. Our DO BINARY answered by WILL BINARY finds said == DO and sends
                // nothing; a WILL for an option not accepted gets DONT once, and its repeat gets
                // nothing.
                if (said != answer) {  // otherwise agreed already (or refused already): no reply
                    said = answer;
                    send(negotiation(answer, option));
                }
                if (verb == WILL && option == COM_PORT && answer == DO && !notified) {
                    notified = true;  // as ser2net: the modem state, unasked, once the option is on
                    send(com_port(NOTIFY_MODEMSTATE + SERVER_OFFSET, {0}));
                }
            } else if (said == yes) {
                said = no;
                if (!was_waiting) send(negotiation(no, option));  // a refusal of our request needs no reply
            }
        }

        // Settings are only remembered and reported back; no serial port is involved. A request
        // that gets no answer is still recorded, with an empty one.
        void client_sub(const Event& e) {
            if (e.option != COM_PORT || e.bytes.empty()) return;
            const std::uint8_t code = e.bytes[0];
            const Bytes value(e.bytes.begin() + 1, e.bytes.end());
            const bool wrong = s.mode == Misbehaviour::WrongValues;
            Bytes answer;
            // A one-byte setting from lo to hi (0 asks for the current one); `other` gives the
            // wrong answer to a value.
            auto one = [&](std::uint8_t& current, std::uint8_t lo, std::uint8_t hi, auto other) {
                if (value.size() != 1) return;
                if (value[0] != 0 && (value[0] < lo || value[0] > hi)) return;  // no answer, as ser2net
                if (value[0] != 0) current = value[0];
                answer = {static_cast<std::uint8_t>(code + SERVER_OFFSET),
                          wrong ? static_cast<std::uint8_t>(other(current)) : current};
            };
            switch (code) {
                case SET_BAUDRATE:
                    if (value.size() != 4) break;
                    if (read_be32(value, 0) != 0) baud = read_be32(value, 0);
                    answer = {SET_BAUDRATE + SERVER_OFFSET};
                    // Flipping the lowest bit always gives a different rate: 9600 is reported as
                    // 9601.
                    for (const std::uint8_t b : be32(wrong ? baud ^ 1u : baud)) answer.push_back(b);
                    break;
                case SET_DATASIZE:
                    one(datasize, 5, 8, [](int v) { return v == 8 ? 7 : 8; });
                    break;
                case SET_PARITY:
                    // Steps to the next value and wraps, so the result stays in 1 to 5 and never
                    // equals v: 1 gives 2, 5 gives 1.
                    one(parity, 1, 5, [](int v) { return v % 5 + 1; });
                    break;
                case SET_STOPSIZE:
                    one(stopsize, 1, 2, [](int v) { return v == 1 ? 2 : 1; });
                    break;
                case 0:
                    answer = {SERVER_OFFSET, 'h', 'o', 's', 't', 'i', 'l', 'e'};
                    break;
                default:
                    // The remaining known codes are confirmed by echoing their value under the
                    // server's code, so 5 comes back as 105. Higher codes get no answer.
                    if (code <= PURGE_DATA) {
                        answer = e.bytes;
                        answer[0] = static_cast<std::uint8_t>(code + SERVER_OFFSET);
                    }
                    break;
            }
            {
                std::lock_guard lock(s.mutex);
                s.exchanges.push_back({number, e.bytes, answer});
            }
            if (!answer.empty()) send(sub(COM_PORT, answer));
        }

        void offers() {
            if (s.mode == Misbehaviour::Silent) return;
            negotiate(WILL, SGA);
            negotiate(DO, SGA);
            negotiate(WILL, ECHO_OPTION);
            negotiate(DONT, ECHO_OPTION);
            if (s.mode != Misbehaviour::NoBinaryCr) {
                negotiate(DO, BINARY);
                negotiate(WILL, BINARY);
            }
            negotiate(DO, COM_PORT);
            if (s.mode == Misbehaviour::Flood) {
                // Requests that restate what was offered, and requests for options the client
                // must refuse, over and over in one burst.
                Bytes burst;
                // 20 rounds of 256 options and two verbs make 10240 requests, all recorded before
                // the burst goes out. They leave ours and waiting alone, as this mode never
                // answers a negotiation.
                for (int round = 0; round < 20; ++round)
                    for (int option = 0; option < 256; ++option)
                        for (const std::uint8_t verb : {WILL, DO}) {
                            std::lock_guard lock(s.mutex);
                            add_request(verb, static_cast<std::uint8_t>(option));
                            const Bytes n = negotiation(verb, static_cast<std::uint8_t>(option));
                            burst.insert(burst.end(), n.begin(), n.end());
                        }
                send(burst);
            }
            // No IAC SE follows. run keeps the sub-negotiation open with zero filler, which holds
            // no 0xFF and so cannot end it.
            if (s.mode == Misbehaviour::EndlessSub)
                send({IAC, SB, COM_PORT, NOTIFY_MODEMSTATE + SERVER_OFFSET});
        }

        void run() {
            offers();
            const Bytes filler(1024, 0x00);
            while (alive && !s.stop_requested()) {
                pollfd p[2] = {{fd.get(), POLLIN, 0}, {s.wake.fd(), POLLIN, 0}};
                const bool endless = s.mode == Misbehaviour::EndlessSub;
                if (endless) p[0].events |= POLLOUT;
                ::poll(p, 2, endless ? 2 : 200);
                if (p[1].revents & POLLIN) continue;  // the stop flag is checked at the top
                if (endless && (p[0].revents & POLLOUT)) {
                    const ssize_t k =
                        ::send(fd.get(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (k < 0 && errno != EAGAIN) alive = false;
                }
                if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                std::uint8_t buf[4096];
                const ssize_t k = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
                if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                // Zero means the client closed its end; a negative value here is a real error,
                // such as a reset.
                if (k <= 0) break;
                std::vector<Event> events;
                decoder.feed(buf, static_cast<std::size_t>(k), events);
                {
                    std::lock_guard lock(s.mutex);
                    s.received.insert(s.received.end(), events.begin(), events.end());
                }
                for (const auto& e : events) {
                    if (!alive) break;
                    if (e.kind == Event::Kind::Negotiation) client_negotiation(e.command, e.option);
                    if (s.mode == Misbehaviour::Silent || s.mode == Misbehaviour::EndlessSub) continue;
                    if (e.kind == Event::Kind::Sub) client_sub(e);
                    if (e.kind == Event::Kind::Data) data_in(e.bytes);
                }
            }
        }
    };

    // A second client is not accepted until the current session ends. The 200 ms timeout makes the
    // loop look at the stop flag even without a wake-up.
    void run() {
        while (!stop_requested()) {
            pollfd p[2] = {{listener.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
            ::poll(p, 2, 200);
            if (!(p[0].revents & POLLIN)) continue;
            Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            set_nodelay(client.get());
            std::size_t number;
            {
                std::lock_guard lock(mutex);
                number = ++accepted;
                // received and requests run on over all connections, but the data starts again
                // here.
                latest_data.clear();
            }
            Session session(*this, std::move(client), number);
            session.run();
            std::lock_guard lock(mutex);
            ++ended;
            changed.notify_all();
        }
    }
};

HostileServer::HostileServer(Misbehaviour mode, Family family) : state_(std::make_unique<State>()) {
    state_->mode = mode;
    state_->family = family;
    state_->listener = listen_loopback(family, 0, &state_->port);
    // Started last, because the thread reads the mode and the listener at once.
    state_->thread = std::thread([s = state_.get()] { s->run(); });
}

// The flag is set before the wake-up, so a thread woken by it finds the flag already true. The
// lock must be released before join, since the thread takes the same mutex to read the flag.
HostileServer::~HostileServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify();
    state_->thread.join();
}

Misbehaviour HostileServer::mode() const {
    return state_->mode;
}
std::uint16_t HostileServer::port() const {
    return state_->port;
}
std::string HostileServer::url() const {
    return "rfc2217://" + url_host(state_->family) + ":" + std::to_string(state_->port);
}

std::size_t HostileServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

std::vector<Request> HostileServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t HostileServer::max_replies() const {
    std::size_t most = 0;
    // requests() locks and copies, so this method must not hold the mutex itself: std::mutex
    // cannot be locked twice by one thread.
    for (const auto& r : requests()) most = std::max(most, r.replies);
    return most;
}

std::vector<ComPortExchange> HostileServer::com_port_exchanges() const {
    std::lock_guard lock(state_->mutex);
    return state_->exchanges;
}

std::vector<Event> HostileServer::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

Bytes HostileServer::data() const {
    std::lock_guard lock(state_->mutex);
    return state_->latest_data;
}

// ended counts from the start of the server, not from this call, so wait_ended(2) returns true at
// once if two connections are already over. False means the timeout passed first.
bool HostileServer::wait_ended(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->ended >= n; });
}

}  // namespace vakor::nettest
