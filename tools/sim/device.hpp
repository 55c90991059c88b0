// SPDX-License-Identifier: MIT
// A device on a pseudo-terminal, for tests and for the vakor-sim program.
//
// The device creates a pty, keeps its slave open (in raw mode, no XON/XOFF, so that a
// program that keeps a port's settings as it finds them gets a clean line) and links the
// slave's path as DIR/NAME, so that the library opens it as NAME with VAKOR_COM_DIR=DIR.
// Or it serves the far end of a line that exists already (a terminal or a socket it is
// given), and the library opens the line's other end.
// A thread of its own reads its end: it records every byte received, cuts requests
// out of the stream, and plays replies: queued ones in order, or those a responder makes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vakor::sim {

using Bytes = std::vector<std::uint8_t>;

// One piece of a reply: wait pause_ms, then send the bytes.
struct Chunk {
    std::uint32_t pause_ms = 0;
    Bytes bytes;

    bool operator==(const Chunk&) const = default;
};

// When a queued reply starts. (Trigger::Bytes is a scoped enumerator and cannot be mixed
// up with the type Bytes, but GCC's -Wshadow names it all the same.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class Trigger {
    Packet,  // a whole request packet has arrived (0x01, then as many bytes as its length field says)
    Bytes,   // `count` more bytes have arrived since the previous reply was triggered
    Now,     // at once, without waiting for input (bytes already on the line before a transmit)
};
#pragma GCC diagnostic pop

struct Reply {
    Trigger trigger = Trigger::Packet;
    std::size_t count = 0;      // for Trigger::Bytes
    std::vector<Chunk> chunks;  // nothing at all: stay silent for this request
};

// A reply of one chunk, sent at once when a request packet has come.
Reply reply(Bytes bytes);

// Makes replies for requests when no queued reply waits: given the request packet,
// returns the reply to play (an empty chunk list for silence).
using Responder = std::function<std::vector<Chunk>(const Bytes& request)>;

struct Exchange {  // one logged request and what was played for it
    std::chrono::steady_clock::time_point at;
    Bytes request;
    Bytes reply;
    // What started the reply. For Packet, `request` is the request packet (and `reply` is
    // empty when nothing answered it); for Bytes, the `count` bytes that triggered it; for
    // Now, nothing.
    Trigger trigger = Trigger::Packet;
    // When the device wrote each chunk played: the write of chunk i began at sent[i].first
    // and ended at sent[i].second. A test that wants a pause judges it by these: a busy
    // machine can make the thread late, and the pause longer than asked.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> sent;
};

// Bytes the device read from the line in one go, with the time they were read.
struct Arrival {
    std::chrono::steady_clock::time_point at;
    Bytes bytes;
};

// A request packet is 0x01, its 16-bit little-endian total length, then the rest of that
// length. The device takes lengths of 6 (no data) to 255 (the longest request) as packets;
// a 0x01 with any other length is garbage, and the search for a packet goes on from the
// byte after it. Bytes before a 0x01 are garbage too.
inline constexpr std::size_t min_request_length = 6;
inline constexpr std::size_t max_request_length = 255;

// The far end of a line that exists already, for a device that makes no pty of its own:
// a terminal given by its path (the device end of a serial link such as /dev/ttyGS0, or
// the second adapter of a null-modem pair), or a socket that carries the line's bytes and
// nothing else, given as "unix:PATH" or "tcp:HOST:PORT" (HOST a numeric address).
struct FarEnd {
    std::string where;
    // Read nothing until start_serving(): the far end may send as soon as it is connected,
    // and a request that comes before the responder is set would go unanswered.
    bool hold = false;
};

class Device {
public:
    // Creates the pty and the link DIR/NAME (replacing a stale link). Throws
    // std::runtime_error when the pty or the link cannot be made.
    Device(const std::string& dir, const std::string& name);
    // Serves the far end given: a terminal is opened and put into raw mode (its rate and
    // frame as it had them, until set_line), a socket is connected. Makes no link. Throws
    // std::runtime_error when it cannot be opened.
    explicit Device(const FarEnd& far);
    // Starts reading a far end opened with `hold` (does nothing otherwise).
    void start_serving();
    ~Device();  // stops the thread, closes both ends, removes the link
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& link_path() const;   // DIR/NAME ("" when serving a far end)
    const std::string& slave_path() const;  // /dev/pts/N, or the far end's path or socket
    int master_fd() const;                  // for tests that read the slave's termios

    // Sets the rate and frame of a terminal served as a far end, so that both ends of a
    // real line agree; parity one of N O E M S. Nothing to do on a pty or a socket, which
    // carry bytes only. False (errno set) when the terminal refuses.
    bool set_line(std::uint32_t baud, int data_bits, char parity, bool two_stop_bits);

    void queue(Reply reply);  // plays after the replies queued before it
    void set_responder(Responder responder);
    // Sends at the line's rate: per byte, start bit + data bits + parity + stop bits at the
    // baud rate read from the pty (data bits and parity as given: a pty forces 8N).
    void set_pace(bool on, int data_bits = 8, bool parity = false);

    Bytes received() const;                   // every byte received so far
    std::vector<Exchange> exchanges() const;  // every request packet with the reply played
    // Waits until at least n bytes have been received in all; false on timeout.
    bool wait_received(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until every queued reply has been played completely; false on timeout.
    bool wait_idle(std::chrono::milliseconds timeout) const;

    // The other end goes away: closes the master (the library sees the line hang up).
    // The device thread stops; replies still queued are dropped, and later ones ignored.
    void hang_up();

    // Additions for the vakor-sim program and for tests that need finer control.

    // Called on the device thread after each exchange has ended (its reply played
    // completely, or nothing was played for it). It must not call back into the device's
    // queue(), set_responder() or hang_up(): the device thread is the caller.
    void set_on_exchange(std::function<void(const Exchange&)> on_exchange);
    // A partly received request packet is dropped when the line has been quiet for this
    // long (the device looks for the next 0x01 from the byte after its start byte), so
    // that a stray 0x01 cannot swallow the requests after it. Default 500 ms; 0 never.
    void set_request_timeout(std::chrono::milliseconds timeout);

    std::vector<Arrival> arrivals() const;  // every read from the line, in order
    // Waits until at least n exchanges have ended; false on timeout.
    bool wait_exchanges(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until the other end has read every byte the device sent (the slave's input
    // queue is empty), so that closing the device then cannot cut a reply short.
    bool wait_delivered(std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Builds a device packet: 0x01, the 16-bit little-endian total length, the given body
// (command code or whatever follows), and the two check bytes.
Bytes make_packet(const Bytes& body);

}  // namespace vakor::sim
