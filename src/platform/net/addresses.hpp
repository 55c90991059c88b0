// SPDX-License-Identifier: MIT
// Turning a host and a port into endpoints: the part of resolve() that both socket seams
// share. Included by socket_posix.cpp and socket_win32.cpp after their system's socket headers
// (sockaddr_in, sockaddr_in6, addrinfo and the AF_ and AI_ constants come from there); each
// passes its own inet_pton, getaddrinfo and freeaddrinfo (on Windows, those looked up in
// ws2_32.dll).
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/net/socket.hpp"
#include "platform/reason.hpp"

namespace vakor::net::addresses {

// The port in network byte order, whatever the host's order (no htons: on Windows it is a
// function of ws2_32.dll).
inline std::uint16_t to_network(std::uint16_t port) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port)};
    std::uint16_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

inline bool fill(Endpoint* out, const void* address, std::size_t length) {
    if (length > sizeof out->storage) return false;
    std::memcpy(out->storage, address, length);
    out->length = static_cast<std::uint32_t>(length);
    return true;
}

// A numeric address: no resolver and no allocation.
template <typename Pton>
bool literal(const char* host, std::uint16_t port, Endpoint* out, Pton pton) {
    sockaddr_in v4{};
    if (pton(AF_INET, host, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = to_network(port);
        return fill(out, &v4, sizeof v4);
    }
    sockaddr_in6 v6{};
    if (pton(AF_INET6, host, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = to_network(port);
        return fill(out, &v6, sizeof v6);
    }
    return false;
}

// resolve() of socket.hpp over the given functions.
// answer_text: the resolver's answer (its error code) in words, for the reason.
template <typename Pton, typename GetAddrInfo, typename FreeAddrInfo, typename AnswerText>
int resolve(const char* host, std::uint16_t port, Endpoint* out, int capacity, Status* status, Pton pton,
            GetAddrInfo get_addr_info, FreeAddrInfo free_addr_info, AnswerText answer_text) {
    *status = Status::Ok;
    if (capacity <= 0) return 0;
    if (literal(host, port, out, pton)) return 1;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (const int answer = get_addr_info(host, nullptr, &hints, &found); answer != 0 || found == nullptr) {
        sys::reason::set(host);
        sys::reason::append(": name not resolved: ");
        sys::reason::append(answer != 0 ? answer_text(answer) : "no address");
        *status = Status::NotFound;
        return 0;
    }
    int count = 0;
    for (const addrinfo* at = found; at != nullptr && count < capacity; at = at->ai_next) {
        if (at->ai_family != AF_INET && at->ai_family != AF_INET6) continue;
        if (!fill(&out[count], at->ai_addr, static_cast<std::size_t>(at->ai_addrlen))) continue;
        auto* address = reinterpret_cast<sockaddr_in*>(out[count].storage);  // the port sits alike in both
        address->sin_port = to_network(port);
        ++count;
    }
    free_addr_info(found);
    if (count == 0) {
        sys::reason::set(host);
        sys::reason::append(": name not resolved: no IPv4 or IPv6 address");
        *status = Status::NotFound;
    }
    return count;
}

}  // namespace vakor::net::addresses
