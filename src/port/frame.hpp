// SPDX-License-Identifier: MIT
// The character frame as text: data bits, a parity letter, stop bits ("8N1", "7E2", "8N1.5").
#pragma once

#include <cstddef>
#include <cstdint>

namespace vakor {

struct Frame {
    std::uint8_t byte_size;
    std::uint8_t parity;     // 0..4: none, odd, even, mark, space
    std::uint8_t stop_bits;  // 0 one, 1 one and a half, 2 two
};

// Longest frame text with its NUL: three digits, a letter, "1.5".
inline constexpr std::size_t kFrameTextSize = 8;

// Writes the frame's text with its NUL into out (kFrameTextSize bytes): the data bits in
// decimal, then the parity letter (nothing for a code above 4), then "1", "1.5" or "2"
// (nothing for a code above 2).
void format_frame(const Frame& frame, char* out);

// Parses a frame text: the leading decimal number gives the data bits (its low 8 bits), the
// second character (either case) the parity, the third alone the stop bits ("1" or "2");
// anything after it is ignored. False for a text shorter than three characters or with an
// unknown letter or stop-bits character. Reads nothing beyond the text's NUL.
bool parse_frame(const char* text, Frame* frame);

// Writes value in decimal with its NUL into out (at least 12 bytes).
void format_decimal(std::int32_t value, char* out);

}  // namespace vakor
