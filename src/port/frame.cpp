// SPDX-License-Identifier: MIT
#include "port/frame.hpp"

#include "common/decimal.hpp"

namespace vakor {

namespace {
constexpr char kParityLetters[] = {'N', 'O', 'E', 'M', 'S'};
constexpr std::uint8_t kParityCodes = sizeof kParityLetters;
constexpr const char* kStopBitsText[] = {"1", "1.5", "2"};
constexpr std::uint8_t kStopBitsCodes = 3;
constexpr std::uint8_t kTwoStopBits = 2;

// Writes the decimal digits of value and returns the position after them.
char* put_unsigned(std::uint32_t value, char* out) {
    // Ten digits hold the largest 32-bit value, 4294967295.
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10u);
        value /= 10u;
    } while (value != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}
}  // namespace

void format_decimal(std::int32_t value, char* out) {
    if (value < 0) {
        *out++ = '-';
        // Negating after the cast is defined even for INT32_MIN, giving 2147483648.
        out = put_unsigned(0u - static_cast<std::uint32_t>(value), out);
    } else {
        out = put_unsigned(static_cast<std::uint32_t>(value), out);
    }
    *out = '\0';
}

void format_frame(const Frame& frame, char* out) {
    out = put_unsigned(frame.byte_size, out);
    // A code outside its table adds nothing: size 8, parity 9, stop code 0 gives "81".
    if (frame.parity < kParityCodes) *out++ = kParityLetters[frame.parity];
    if (frame.stop_bits < kStopBitsCodes) {
        for (const char* s = kStopBitsText[frame.stop_bits]; *s != '\0'; ++s) *out++ = *s;
    }
    *out = '\0';
}

bool parse_frame(const char* text, Frame* frame) {
    // Each character is looked at only once the one before it is known not to be the NUL.
    if (text[0] == '\0' || text[1] == '\0' || text[2] == '\0') return false;

    const char letter = ascii_upper(text[1]);
    std::uint8_t parity = kParityCodes;
    for (std::uint8_t code = 0; code < kParityCodes; ++code) {
        if (kParityLetters[code] == letter) parity = code;
    }
    if (parity == kParityCodes) return false;

    std::uint8_t stop_bits = 0;
    if (text[2] == '2') {
        stop_bits = kTwoStopBits;
    } else if (text[2] != '1') {
        return false;
    }

    // The letter at text[1] ends the number, so "8N1" gives 8 and a non-digit first character
    // gives 0. Writing only here leaves *frame unchanged on failure.
    frame->byte_size = static_cast<std::uint8_t>(read_decimal(text).value & 0xFFu);
    frame->parity = parity;
    frame->stop_bits = stop_bits;
    return true;
}

}  // namespace vakor
