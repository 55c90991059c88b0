// SPDX-License-Identifier: MIT
// A relay between a client (the library) and a server (ser2net) on the loopback: it forwards
// both ways, logs what crosses the wire (both directions, with timestamps, Telnet commands
// decoded), and can hold chosen bytes back (a delay of a chunk, a stall from a byte on), since
// netem is not available here. One thread of its own; any number of connections, one after the
// other or at once (each relayed to a new connection to the server).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nettest/sockets.hpp"
#include "nettest/telnet.hpp"

namespace vakor::nettest {

enum class Direction { ToServer, ToClient };

struct LogEntry {
    enum class What { Open, Data, Close, Reset };
    std::chrono::steady_clock::time_point at;
    std::size_t connection = 0;  // 1, 2, ... in the order they were accepted
    Direction direction = Direction::ToServer;
    What what = What::Data;
    Bytes bytes;                // as they came off the wire
    std::vector<Event> events;  // what they complete (telnet decoded, or data only)
};

class Relay {
public:
    using Ms = std::chrono::milliseconds;
    // Listens on the loopback of listen_family at a free port; each connection is relayed to
    // target_port on target_family's loopback. With telnet, the log decodes Telnet and data
    // offsets count data bytes; without, every byte is data.
    Relay(Family target_family, std::uint16_t target_port, bool telnet, Family listen_family = Family::V4);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    Family family() const;
    std::uint16_t port() const;
    // The URL that reaches the server through the relay: "rfc2217://127.0.0.1:PORT" ...
    std::string url() const;

    // Rules for the connections that follow (and the current ones). Bytes are held in order:
    // what comes after a held byte waits behind it.
    // Data bytes from offset `at_data_byte` on (counted per connection and direction) are held
    // for `duration` after they reach the relay: with at_data_byte 3, a reply's first three
    // data bytes pass and the rest follow `duration` later.
    void hold_from(Direction direction, std::size_t at_data_byte, Ms duration);
    // The n-th read in that direction on each connection (0: the first) is held for `duration`.
    void delay_chunk(Direction direction, std::size_t chunk, Ms duration);
    // From now: nothing is forwarded in that direction for `duration` (bytes wait in order).
    void stall(Direction direction, Ms duration);
    void clear_rules();
    // Resets every connection on both sides (SO_LINGER 0).
    void reset_all();

    std::vector<LogEntry> log() const;
    // The log as text, a line per entry:
    //   +0.012345 #1 > 6 bytes FF FB 2C FF FD 00 | IAC WILL COM-PORT-OPTION; IAC DO BINARY
    std::string log_text() const;
    static std::string format(const LogEntry& entry, std::chrono::steady_clock::time_point start);
    // Writes each entry to the file as it happens as well (appended); empty: none.
    void set_log_file(const std::string& path);

    std::size_t connections() const;  // accepted so far
    // Data bytes that have come through in the direction on the latest connection.
    Bytes data(Direction direction) const;
    // Waits until the latest connection's data in that direction has at least n bytes.
    bool wait_data(Direction direction, std::size_t n, Ms timeout) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vakor::nettest
