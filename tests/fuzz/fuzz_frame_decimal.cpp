// SPDX-License-Identifier: MIT
// The decimal reader and the frame text, against reference models.
//
// Input: arbitrary bytes, read as text up to the first NUL. read_decimal is compared with a
// model that reads the number exactly in 64 bits (saturating far above 2^32); parse_frame and
// read_decimal get an exactly sized heap copy of the text with its NUL, so that ASan sees any
// read past it. The first bytes also give a frame to format (into an exactly sized buffer) and
// a signed number to format, each compared with a model and read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/decimal.hpp"
#include "fuzz_check.hpp"
#include "port/frame.hpp"

namespace {

struct Reference {
    std::uint32_t value;
    bool overflow;
};

Reference reference_decimal(const char* text) {
    std::size_t i = 0;
    while (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')) ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    std::uint64_t exact = 0;    // saturates at 2^40: far beyond any value that matters
    std::uint32_t wrapped = 0;  // the digits modulo 2^32
    for (; text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint32_t>(text[i] - '0');
        exact = exact * 10 + digit;
        if (exact > (std::uint64_t{1} << 40)) exact = std::uint64_t{1} << 40;
        wrapped = wrapped * 10u + digit;
    }
    const bool overflow = negative ? exact > 0x80000000u : exact > 0x7FFFFFFFu;
    return Reference{negative ? 0u - wrapped : wrapped, overflow};
}

std::unique_ptr<char[]> exact_copy(const std::string& text) {
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

std::string reference_frame_text(const vakor::Frame& f) {
    std::string s = std::to_string(f.byte_size);
    if (f.parity < 5) s += "NOEMS"[f.parity];
    if (f.stop_bits == 0) s += "1";
    if (f.stop_bits == 1) s += "1.5";
    if (f.stop_bits == 2) s += "2";
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    const auto copy = exact_copy(text);

    const vakor::Decimal d = vakor::read_decimal(copy.get());
    const Reference r = reference_decimal(text.c_str());
    FUZZ_CHECK(d.value == r.value);
    FUZZ_CHECK(d.overflow == r.overflow);

    const vakor::Frame untouched{0xEE, 0xEE, 0xEE};
    vakor::Frame parsed = untouched;
    const bool ok = vakor::parse_frame(copy.get(), &parsed);
    bool expect_ok = text.size() >= 3 && text[2] != '\0';
    std::uint8_t parity = 0;
    if (expect_ok) {
        const char* letter = std::strchr("NOEMS", text[1] >= 'a' && text[1] <= 'z' ? text[1] - 32 : text[1]);
        expect_ok = text[1] != '\0' && letter != nullptr && (text[2] == '1' || text[2] == '2');
        if (letter != nullptr) parity = static_cast<std::uint8_t>(letter - "NOEMS");
    }
    FUZZ_CHECK(ok == expect_ok);
    if (ok) {
        FUZZ_CHECK(parsed.byte_size == (r.value & 0xFFu));
        FUZZ_CHECK(parsed.parity == parity);
        FUZZ_CHECK(parsed.stop_bits == (text[2] == '2' ? 2 : 0));
    } else {
        FUZZ_CHECK(parsed.byte_size == untouched.byte_size && parsed.parity == untouched.parity &&
                   parsed.stop_bits == untouched.stop_bits);
    }

    if (size >= 3) {
        const vakor::Frame frame{data[0], data[1], data[2]};
        std::unique_ptr<char[]> out(new char[vakor::kFrameTextSize]);
        vakor::format_frame(frame, out.get());
        FUZZ_CHECK(reference_frame_text(frame) == out.get());
        // A one-digit frame with a letter and a stop-bits code that can be set reads back.
        if (frame.byte_size < 10 && frame.parity < 5 && frame.stop_bits != 1 && frame.stop_bits <= 2) {
            vakor::Frame back{};
            FUZZ_CHECK(vakor::parse_frame(out.get(), &back));
            FUZZ_CHECK(back.byte_size == frame.byte_size && back.parity == frame.parity &&
                       back.stop_bits == frame.stop_bits);
        }
    }
    if (size >= 4) {
        std::int32_t value = 0;
        std::memcpy(&value, data, 4);
        std::unique_ptr<char[]> out(new char[12]);
        vakor::format_decimal(value, out.get());
        char expected[16];
        std::snprintf(expected, sizeof expected, "%d", static_cast<int>(value));
        FUZZ_CHECK(std::strcmp(expected, out.get()) == 0);
        const vakor::Decimal back = vakor::read_decimal(out.get());
        FUZZ_CHECK(back.value == static_cast<std::uint32_t>(value) && !back.overflow);
    }
    return 0;
}
