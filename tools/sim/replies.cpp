// SPDX-License-Identifier: MIT
#include "sim/replies.hpp"

#include <algorithm>

namespace vakor::sim {

// Checks run from the outside in, and the first failure sets problem and returns. The size check
// must come first, because the later steps index the packet without looking again; valid is set
// only after all have passed.
Request parse_request(const Bytes& packet) {
    Request r;
    if (packet.size() < min_request_length) {
        r.problem = "too short";
        return r;
    }
    if (packet[0] != 0x01) {
        r.problem = "start byte is not 01";
        return r;
    }
    // Low byte first: 06 00 is 6. The length counts the whole packet, including the start byte and
    // the check bytes.
    const std::size_t length = packet[1] | static_cast<std::size_t>(packet[2]) << 8;
    if (length != packet.size()) {
        r.problem =
            "length field " + std::to_string(length) + " for " + std::to_string(packet.size()) + " bytes";
        return r;
    }
    std::uint8_t a = 0;
    // The XOR covers all but the last two bytes, which hold it and its complement: 01 06 00 10
    // gives 17, so the packet ends in 17 E8.
    for (std::size_t i = 0; i + 2 < packet.size(); ++i) a ^= packet[i];
    if (packet[packet.size() - 2] != a || packet[packet.size() - 1] != static_cast<std::uint8_t>(a ^ 0xFF)) {
        r.problem = "wrong check bytes";
        return r;
    }
    r.valid = true;
    r.command = packet[3];
    // A packet of 6 bytes leaves this range empty; the minimum size keeps it from running
    // backwards.
    r.data.assign(packet.begin() + 4, packet.end() - 2);
    return r;
}

namespace {

Bytes build_packet(const ReplySpec& plan, const Request& request) {
    Bytes data = plan.data ? *plan.data : request.data;
    // The 7 counts the bytes around the data: start, two for length, command, status and two check
    // bytes. With long_length 10 and one data byte, 00 and 01 are appended. Data already long
    // enough is never cut.
    if (plan.long_length > 7 && data.size() + 7 < plan.long_length) {
        // Padding that counts up, so that a lost or doubled byte shows in a dump.
        std::size_t i = 0;
        while (data.size() + 7 < plan.long_length) data.push_back(static_cast<std::uint8_t>(i++));
    }
    Bytes p;
    // bad_length only makes the field one too high; no byte is added, and the check bytes are
    // computed over the wrong field, so they still match.
    const std::size_t length = data.size() + 7 + (plan.bad_length ? 1 : 0);
    p.push_back(0x01);
    p.push_back(static_cast<std::uint8_t>(length & 0xFF));
    p.push_back(static_cast<std::uint8_t>(length >> 8 & 0xFF));
    p.push_back(request.valid ? request.command : 0x10);
    p.push_back(plan.status);
    p.insert(p.end(), data.begin(), data.end());
    std::uint8_t a = 0;
    for (std::uint8_t b : p) a ^= b;
    p.push_back(a);
    // bad_check flips the lowest bit of the second check byte; the first stays correct.
    p.push_back(static_cast<std::uint8_t>((a ^ 0xFF) ^ (plan.bad_check ? 0x01 : 0x00)));
    return p;
}

}  // namespace

std::vector<Chunk> build_reply(const ReplySpec& plan, const Request& request) {
    switch (plan.kind) {
        case ReplySpec::Kind::Silent:
            return {};
        case ReplySpec::Kind::Chunks:
            // Played exactly as given: delay_ms, pause_ms and the request have no effect here.
            return plan.chunks;
        case ReplySpec::Kind::Raw:
        case ReplySpec::Kind::Packet:
            break;
    }
    const Bytes bytes = plan.kind == ReplySpec::Kind::Raw ? plan.raw : build_packet(plan, request);
    // A pause at or past the end has nothing to hold back, so the reply stays in one piece.
    if (plan.pause_ms == 0 || plan.pause_after >= bytes.size()) return {{plan.delay_ms, bytes}};
    const auto cut = bytes.begin() + static_cast<std::ptrdiff_t>(plan.pause_after);
    // With delay 20, pause 50 and pause_after 3, a 10-byte reply becomes 3 bytes after 20 ms, then
    // 7 bytes 50 ms later. With pause_after 0 the first chunk is empty and only waits.
    return {{plan.delay_ms, Bytes(bytes.begin(), cut)}, {plan.pause_ms, Bytes(cut, bytes.end())}};
}

std::string describe(const ReplySpec& plan) {
    std::string d;
    const auto add = [&d](const std::string& part) { d += (d.empty() ? "" : ", ") + part; };
    switch (plan.kind) {
        case ReplySpec::Kind::Silent:
            return "silent";
        case ReplySpec::Kind::Chunks: {
            std::string c = "chunks";
            for (const Chunk& chunk : plan.chunks) {
                if (chunk.pause_ms != 0) {
                    c += " +";
                    c += std::to_string(chunk.pause_ms);
                }
                c += ' ';
                c += to_hex(chunk.bytes, false);
            }
            return c;
        }
        case ReplySpec::Kind::Raw:
            add("raw " + to_hex(plan.raw, false));
            break;
        case ReplySpec::Kind::Packet:
            add("status " + std::to_string(plan.status));
            // "-" marks data that is set but empty, as opposed to data taken from the request.
            add(plan.data ? "data " + (plan.data->empty() ? "-" : to_hex(*plan.data, false)) : "data echoed");
            if (plan.long_length != 0) add("long " + std::to_string(plan.long_length));
            if (plan.bad_check) add("bad check bytes");
            if (plan.bad_length) add("bad length");
            break;
    }
    if (plan.delay_ms != 0) add("delay " + std::to_string(plan.delay_ms) + " ms");
    if (plan.pause_ms != 0)
        add("pause " + std::to_string(plan.pause_ms) + " ms after " + std::to_string(plan.pause_after) +
            " bytes");
    return d;
}

std::string to_hex(const Bytes& bytes, bool spaced) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : bytes) {
        if (spaced && !s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

// Takes digit pairs in either case without separators, so spaced output of to_hex is refused.
// Empty text gives an empty result, not nullopt.
std::optional<Bytes> from_hex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = value(text[i]);
        const int lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace vakor::sim
