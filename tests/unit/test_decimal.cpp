// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>

#include "common/decimal.hpp"

namespace {

struct DecimalCase {
    const char* text;
    std::uint32_t value;
    // Set when the number does not fit a signed 32-bit integer, while value still holds the low 32
    // bits: 2147483648 sets it, -2147483648 does not, and 4294967297 sets it with value 1.
    bool overflow;
};
inline std::ostream& operator<<(std::ostream& os, const DecimalCase& c) {
    return os << '"' << c.text << '"';
}

class DecimalReading : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalReading, ReadsLikeTheStandardConversionModulo2To32) {
    const DecimalCase& c = GetParam();
    const vakor::Decimal d = vakor::read_decimal(c.text);
    EXPECT_EQ(d.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(d.overflow, c.overflow) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecimalReading,
    ::testing::Values(
        DecimalCase{"", 0, false}, DecimalCase{"abc", 0, false}, DecimalCase{"0", 0, false},
        DecimalCase{"42", 42, false}, DecimalCase{"  \t\n\v\f\r17", 17, false}, DecimalCase{"+7", 7, false},
        DecimalCase{"-1", 0xFFFFFFFFu, false}, DecimalCase{"--1", 0, false}, DecimalCase{"+-1", 0, false},
        DecimalCase{"- 1", 0, false}, DecimalCase{"12x34", 12, false}, DecimalCase{"007", 7, false},
        DecimalCase{"2147483647", 0x7FFFFFFFu, false}, DecimalCase{"2147483648", 0x80000000u, true},
        DecimalCase{"-2147483648", 0x80000000u, false}, DecimalCase{"-2147483649", 0x7FFFFFFFu, true},
        DecimalCase{"4294967295", 0xFFFFFFFFu, true}, DecimalCase{"4294967297", 1u, true},
        DecimalCase{"65537", 65537u, false}, DecimalCase{"99999999999999999999", 1661992959u, true},
        // Bytes from 0x80 are neither space nor digit, whatever the locale.
        DecimalCase{"\xA0"
                    "5",
                    0, false},
        DecimalCase{"\x85"
                    "5",
                    0, false}));

}  // namespace
