// SPDX-License-Identifier: MIT
// The requests the device must get for a command text and length: one table for the request
// builder itself and for the pass-through command that sends what it builds.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace vakor::test {

struct RequestCase {
    const char* text;
    std::int32_t length;
    std::vector<std::uint8_t> request;
};

inline std::ostream& operator<<(std::ostream& os, const RequestCase& c) {
    return os << c.text << "/" << c.length;
}

inline const std::vector<RequestCase>& request_cases() {
    static const std::vector<RequestCase> cases{
        {"", 0, {0x01, 0x06, 0x00, 0x10, 0x17, 0xE8}},
        {"FFFF", 0, {0x01, 0x06, 0x00, 0x10, 0x17, 0xE8}},  // length 0: no data, whatever the text
        {"0102", 4, {0x01, 0x08, 0x00, 0x10, 0x01, 0x02, 0x1A, 0xE5}},
        {"ABC", 3, {0x01, 0x08, 0x00, 0x10, 0xAB, 0x0C, 0xBE, 0x41}},  // an odd last digit is a byte
        {"ab", 2, {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9}},         // lower case is 0
        {"0102", 2, {0x01, 0x07, 0x00, 0x10, 0x01, 0x17, 0xE8}},       // only `length` characters
        {"G9", 2, {0x01, 0x07, 0x00, 0x10, 0x09, 0x1F, 0xE0}},         // a non-digit is 0
    };
    return cases;
}

}  // namespace vakor::test
