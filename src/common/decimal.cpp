// SPDX-License-Identifier: MIT
#include "common/decimal.hpp"

namespace vakor {

Decimal read_decimal(const char* text) {
    const char* p = text;
    while (is_ascii_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    std::uint32_t magnitude = 0;
    bool too_big = false;  // the magnitude passed 2^31 (the most any signed 32-bit value needs)
    for (; is_ascii_digit(*p); ++p) {
        const auto digit = static_cast<std::uint32_t>(*p - '0');
        if (magnitude > (0x80000000u - digit) / 10u) too_big = true;
        magnitude = magnitude * 10u + digit;  // unsigned: wraps modulo 2^32
    }
    const bool overflow = too_big || (!negative && magnitude > 0x7FFFFFFFu);
    return Decimal{negative ? 0u - magnitude : magnitude, overflow};
}

}  // namespace vakor
