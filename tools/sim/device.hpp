// A device on a pseudo-terminal, for tests and for the vakor-sim program.
//
// The device creates a pty, keeps its slave open (in raw mode, no XON/XOFF, so that a
// program that keeps a port's settings as it finds them gets a clean line) and links the
// slave's path as DIR/NAME, so that the library opens it as NAME with VAKOR_COM_DIR=DIR.
// A thread of its own reads the master: it records every byte received, cuts requests
// out of the stream, and plays replies: queued ones in order, or those a responder makes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vakor::sim {

using Bytes = std::vector<std::uint8_t>;

// One piece of a reply: wait pause_ms, then send the bytes.
struct Chunk {
    std::uint32_t pause_ms = 0;
    Bytes bytes;
};

// When a queued reply starts.
enum class Trigger {
    Packet,  // a whole request packet has arrived (0x01, then as many bytes as its length field says)
    Bytes,   // `count` more bytes have arrived since the previous reply was triggered
    Now,     // at once, without waiting for input (bytes already on the line before a transmit)
};

struct Reply {
    Trigger trigger = Trigger::Packet;
    std::size_t count = 0;  // for Trigger::Bytes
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
};

class Device {
public:
    // Creates the pty and the link DIR/NAME (replacing a stale link). Throws
    // std::runtime_error when the pty or the link cannot be made.
    Device(const std::string& dir, const std::string& name);
    ~Device();  // stops the thread, closes both ends, removes the link
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& link_path() const;   // DIR/NAME
    const std::string& slave_path() const;  // /dev/pts/N
    int master_fd() const;                  // for tests that read the slave's termios

    void queue(Reply reply);             // plays after the replies queued before it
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
    void hang_up();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Builds a device packet: 0x01, the 16-bit little-endian total length, the given body
// (command code or whatever follows), and the two check bytes.
Bytes make_packet(const Bytes& body);

}  // namespace vakor::sim
