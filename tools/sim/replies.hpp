// SPDX-License-Identifier: MIT
// The replies vakor-sim plays: what a reply should look like (ReplySpec), chosen by the
// command line or by a script line, and turned into chunks for the device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/device.hpp"

namespace vakor::sim {

struct ReplySpec {
    enum class Kind {
        Packet,  // a reply packet: 01 LL LL <command> <status> <data> A B
        Raw,     // `raw` sent exactly as given
        Chunks,  // `chunks` sent exactly as given, each after its pause
        Silent,  // nothing at all
    };
    Kind kind = Kind::Packet;
    std::uint8_t status = 0;
    std::optional<Bytes> data;    // the reply's data; none: the request's data echoed
    std::size_t long_length = 0;  // 0, or the reply's whole length, its data padded to fit
    bool bad_check = false;       // check byte B flipped in its lowest bit
    bool bad_length = false;      // length field one more than the bytes sent
    Bytes raw;
    std::vector<Chunk> chunks;
    std::uint32_t delay_ms = 0;  // before the first byte
    std::uint32_t pause_ms = 0;  // inside the reply, after `pause_after` bytes; 0: none
    std::size_t pause_after = 3;

    bool operator==(const ReplySpec&) const = default;
};

inline constexpr std::size_t default_long_length = 300;

// A request as the device sees it. `valid`: start byte, length field and check bytes all
// right (the command code is not examined); `problem` says what is wrong otherwise.
struct Request {
    bool valid = false;
    std::uint8_t command = 0;
    Bytes data;  // bytes 4 to length - 3
    std::string problem;
};

Request parse_request(const Bytes& packet);

// The chunks to play for a request under plan.
std::vector<Chunk> build_reply(const ReplySpec& plan, const Request& request);

// A short description for the log: "status 0, data echoed, pause 80 ms after 3 bytes".
std::string describe(const ReplySpec& plan);

std::string to_hex(const Bytes& bytes, bool spaced = true);
// Reads hex digits (either case, an even count, nothing else); nullopt otherwise.
std::optional<Bytes> from_hex(const std::string& text);

}  // namespace vakor::sim
