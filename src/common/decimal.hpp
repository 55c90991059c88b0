// SPDX-License-Identifier: MIT
// The library's one reader of decimal text, used wherever a text becomes an integer.
#pragma once

#include <cstdint>

namespace vakor {

struct Decimal {
    std::uint32_t value;  // the number read, sign applied, modulo 2^32
    bool overflow;        // the number lies outside the signed 32-bit range
};

// Reads like the C library's text-to-integer conversion: leading ASCII white space, one
// optional sign, then digits up to the first other character; no digits read as 0.
// Digits accumulate modulo 2^32, so any text gives a defined result.
Decimal read_decimal(const char* text);

// ASCII rules, independent of the locale and defined for every byte value.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace vakor
