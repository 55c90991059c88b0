// SPDX-License-Identifier: MIT
// The device's packet format: 0x01, a 16-bit little-endian total length, the command code
// or status, data, and two check bytes (A: the XOR of every byte before it; B: A ^ 0xFF).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vakor {

inline constexpr std::uint8_t kPacketStart = 0x01;
inline constexpr std::uint8_t kCommandCode = 0x10;
inline constexpr std::size_t kPacketBufferSize = 256;
inline constexpr std::size_t kMaxPacket = 255;        // a request's length fits in one byte
inline constexpr std::int32_t kMaxCommandText = 498;  // 249 data bytes make a 255-byte request
inline constexpr std::size_t kRequestOverhead = 6;    // start, length (2), command, A, B
inline constexpr std::size_t kStatusOffset = 4;

struct CheckBytes {
    std::uint8_t a;
    std::uint8_t b;
};

// A is the XOR of the first count bytes, B its complement. Reads nothing beyond them.
CheckBytes ComputePacketChecksum(const std::uint8_t* bytes, std::size_t count);

// True when a reply of length bytes (at least 3) starts with 0x01, its last two bytes XOR to
// 0xFF, and they are the check bytes of everything before them, tested in that order.
bool VerifyReplyPacket(const std::uint8_t* packet, std::size_t length);

// "0".."9" give 0..9 and "A".."F" give 10..15; every other character, lower case included, 0.
std::uint8_t HexDigitValue(char c);

// Builds the request for the first `length` characters of text (0 to 498) into out, which
// holds kPacketBufferSize bytes, and returns the request's size. The text is read for
// exactly `length` characters, in pairs (high, low); an odd last character is a low half.
std::size_t build_request(const char* text, std::int32_t length, std::uint8_t* out);

}  // namespace vakor
