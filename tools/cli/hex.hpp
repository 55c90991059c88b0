// SPDX-License-Identifier: MIT
// Hex text both ways: the library's reading of a pass-through command text (so that the tool can
// show the request the library sends), the tool's own reading of raw bytes, and hex output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vakor::cli {

using Bytes = std::vector<std::uint8_t>;

// "01 08 00 10": upper case, one space between bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The library's digit rule: 0-9 and A-F give their values, every other character 0.
int library_digit_value(char c);

// The data bytes the library makes of a command text: pairs of characters, high digit first;
// an odd last character is a byte of its own (its low four bits).
Bytes library_data(std::string_view text);

// The request packet the library builds for a command text: 0x01, the total length n + 6 as
// 16-bit little-endian, the command code 0x10, the n data bytes, check byte A (the XOR of all
// bytes before it) and check byte B (A ^ 0xFF).
Bytes library_request(std::string_view text);

// Positions of the characters that the library reads as 0 although they are not "0":
// lower-case a-f, spaces and anything else outside 0-9 and A-F.
std::vector<std::size_t> zero_read_positions(std::string_view text);

// The tool's own reading of raw bytes for `send`: pairs of hex digits in either case, with
// spaces, ':', '-' and ',' allowed between bytes. On a malformed text, returns nothing and
// says why in `error`.
std::optional<Bytes> parse_raw_hex(std::string_view text, std::string& error);

}  // namespace vakor::cli
