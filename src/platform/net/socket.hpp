// SPDX-License-Identifier: MIT
// The socket seam: the few socket operations the network ports are built on.
//
// The network ports (src/platform/net) are written against this header only, so that the
// same code runs on Linux (socket_posix.cpp: BSD sockets and poll) and on Windows (a
// Winsock implementation: select, never WSAPoll). Every socket is non-blocking; nothing
// here blocks except wait(), which sleeps until the socket is ready or a deadline on the
// host's monotonic clock (mapped/host.hpp) has passed. Nothing here allocates, except resolve()
// for a name that is not a literal address (the system's resolver) and, on Windows, the
// first load of Winsock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mapped/host.hpp"

namespace vakor::net {

// Nanoseconds on the host's monotonic clock (mapped/host.hpp).
using mapped::kNever;
using mapped::Nanos;
using mapped::now_ns;

// A socket: a descriptor on POSIX, a SOCKET on Windows. kNoSocket: none.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// One address to connect to, in the host's own form (a sockaddr_in or sockaddr_in6).
struct Endpoint {
    alignas(8) unsigned char storage[28];
    std::uint32_t length = 0;
};
inline constexpr int kMaxEndpoints = 8;  // addresses tried per connect

// The outcome of a socket operation, in the seam's own terms: no errno or Winsock number
// passes this seam.
enum class Status : std::uint8_t {
    Ok,
    WouldBlock,   // nothing can be done now; wait() for it
    Closed,       // the peer closed the connection in order (a receive of 0 bytes)
    Lost,         // reset, timed out by the system's keepalive or user timeout, or any other failure
    Refused,      // connect: nothing listens there
    Unreachable,  // connect: no route to the host or its network
    NotFound,     // resolve: the name is unknown, or the host has no address of a usable family
};

// Resolves host (an IPv4 literal, an IPv6 literal without brackets, or a name for the
// system's resolver, asked at each call) and port into at most `capacity` endpoints, in
// the resolver's order. Returns how many, and 0 with NotFound in *status when none.
int resolve(const char* host, std::uint16_t port, Endpoint* out, int capacity, Status* status);

// Makes a non-blocking socket for the endpoint's family with the connection's options
// (no Nagle delay; keepalive after 10 s idle, every 2 s, 3 probes; a 10 s user timeout
// where the system has one; the smallest send buffer the system allows), and starts the
// connect. Ok: connected at once; WouldBlock: in progress (wait for writable, then
// connect_result); else the socket is closed again and *out is kNoSocket.
Status connect_start(const Endpoint& endpoint, Socket* out);
// The outcome of a connect that was in progress once the socket is writable.
Status connect_result(Socket socket);

// Sends what the socket takes of data; *sent is how many bytes it took.
Status send_some(Socket socket, const void* data, std::size_t count, std::size_t* sent);
// Receives what is waiting, at most count bytes; *received is how many. Closed: the peer
// closed (0 bytes).
Status receive_some(Socket socket, void* buffer, std::size_t count, std::size_t* received);
// Acknowledges what was received at once (Linux: re-arms TCP_QUICKACK, which the kernel
// clears again), so that a reply the server writes in pieces is not held back by the
// delayed acknowledgement. Nothing on Windows.
void acknowledge_at_once(Socket socket);

// How many bytes handed to the socket the peer has not acknowledged yet (SIOCOUTQ on
// Linux; on Windows what the system offers). Ok with the count, else Lost.
Status unacknowledged(Socket socket, std::size_t* bytes);

struct Ready {
    bool readable = false;  // data, the peer's close, or an error waits
    bool writable = false;
    bool failed = false;  // an error or a hang-up is pending on the socket
};
// Waits until the socket is readable (and writable, when asked for) or the deadline
// passes (kNever: no deadline; a deadline already passed: a look without sleeping).
// Ok with *ready filled; WouldBlock when the deadline passed with nothing ready.
Status wait(Socket socket, bool for_read, bool for_write, Nanos deadline, Ready* ready);

// Wakes any thread in wait() on the socket from another thread (the socket stops
// receiving); the socket itself stays to be closed by its last user.
void wake(Socket socket);

// Closes the socket. reset: the connection is reset (SO_LINGER 0), so that bytes still
// unsent are never delivered; otherwise it is closed in order.
void close(Socket socket, bool reset);

}  // namespace vakor::net
