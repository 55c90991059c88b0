// SPDX-License-Identifier: MIT
// An RFC 2217 server of our own that misbehaves in one chosen way, to show that the library
// gives its code without a hang, a crash or a negotiation loop. Behind its Telnet side it plays
// the default device (each valid request answered with status 0 and its data echoed), so that
// a mode that lets the open through can be driven to a pass-through.
//
// It records every negotiation command it sends and how many replies each got from the client:
// a client command about the same option and the other side goes to the oldest such request
// still without a reply, or, when every one has had its reply, to the latest as a second reply.
// A client that keeps RFC 1143 never sends more than one reply per request.
// One connection at a time, on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nettest/sockets.hpp"
#include "nettest/telnet.hpp"

namespace vakor::nettest {

enum class Misbehaviour {
    None,           // a well-behaved server, as ser2net answers (the baseline)
    Silent,         // never negotiates, never answers: sends nothing at all
    WrongValues,    // answers every SET-BAUDRATE, -DATASIZE, -PARITY and -STOPSIZE with another value
    Flood,          // after its offers, floods option requests: for every option, WILL and DO, 20 times
    EndlessSub,     // after its offers, a sub-negotiation that never ends (bytes without IAC SE)
    Split,          // well-behaved, but every byte it sends goes out alone, 1 ms apart
    NoBinaryCr,     // never offers or agrees to BINARY, and sends a device's CR as CR NUL
    ResetMidReply,  // well-behaved until the first request: half its reply, then a reset
};

std::string misbehaviour_name(Misbehaviour m);  // "none", "silent", "wrong-values", ...
// The mode of a name as misbehaviour_name gives it; false when there is none.
bool misbehaviour_from_name(const std::string& name, Misbehaviour* m);

// A negotiation command the server sent, and the client's replies to it.
struct Request {
    std::size_t connection = 0;
    std::uint8_t verb = 0;
    std::uint8_t option = 0;
    std::size_t replies = 0;
};

// A COM-PORT-OPTION request from the client and what the server answered (empty: nothing).
struct ComPortExchange {
    std::size_t connection = 0;
    Bytes request;  // code and value, undoubled
    Bytes answer;   // code + 100 and value, undoubled
};

class HostileServer {
public:
    explicit HostileServer(Misbehaviour mode, Family family = Family::V4);
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    Misbehaviour mode() const;
    std::uint16_t port() const;
    std::string url() const;  // rfc2217://127.0.0.1:PORT

    std::size_t connections() const;  // accepted so far
    std::vector<Request> requests() const;
    // The most replies any request got (0 when none were sent).
    std::size_t max_replies() const;
    std::vector<ComPortExchange> com_port_exchanges() const;
    std::vector<Event> received() const;  // everything the client sent, decoded, over all connections
    Bytes data() const;                   // the data bytes of the latest connection
    // Waits until `n` connections have ended (the client closed or the server reset it).
    bool wait_ended(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vakor::nettest
