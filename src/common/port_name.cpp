// SPDX-License-Identifier: MIT
#include "common/port_name.hpp"

#include <cstdint>

#include "common/decimal.hpp"

namespace vakor {

namespace {
constexpr std::int32_t kFirstPort = 1;
constexpr std::int32_t kLastPort = 256;
}  // namespace

bool is_valid_port_name(const char* name) {
    // The tests stop at the first mismatch, so a name shorter than three characters is never read
    // past its NUL.
    if (name == nullptr || name[0] != 'C' || name[1] != 'O' || name[2] != 'M') return false;
    const Decimal number = read_decimal(name + 3);
    // The value is kept modulo 2^32: "COM4294967297" reads as 1 and would pass the range test
    // below.
    if (number.overflow) return false;
    const auto n = static_cast<std::int32_t>(number.value);
    return n >= kFirstPort && n <= kLastPort;
}

}  // namespace vakor
