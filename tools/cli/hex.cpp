// SPDX-License-Identifier: MIT
#include "hex.hpp"

namespace vakor::cli {

// Converts between bytes and hex text, with a lenient and a strict reading of input. library_data
// and library_request follow the library's rule, in which a character without a value counts as 0,
// and zero_read_positions reports where that happens. parse_raw_hex refuses such a text instead.
// No function keeps state between calls.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text.push_back(' ');
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

int library_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

Bytes library_data(std::string_view text) {
    Bytes data;
    std::size_t i = 0;
    // Testing i + 1 keeps text[i + 1] in range and leaves i on an unpaired last character: "1A2"
    // gives 0x1A here and 0x02 below.
    for (; i + 1 < text.size(); i += 2) {
        data.push_back(
            static_cast<std::uint8_t>(library_digit_value(text[i]) << 4 | library_digit_value(text[i + 1])));
    }
    if (i < text.size()) data.push_back(static_cast<std::uint8_t>(library_digit_value(text[i])));
    return data;
}

Bytes library_request(std::string_view text) {
    const Bytes data = library_data(text);
    // Six bytes surround the data: the start byte, two length bytes, the command code and two
    // check bytes. The length counts them all, so two data bytes give 8, sent as 08 00.
    const std::size_t length = data.size() + 6;
    Bytes request;
    request.reserve(length);
    request.push_back(0x01);
    request.push_back(static_cast<std::uint8_t>(length & 0xFF));
    request.push_back(static_cast<std::uint8_t>(length >> 8));
    request.push_back(0x10);
    for (const std::uint8_t byte : data) request.push_back(byte);
    // Runs before either check byte is appended, so neither enters the XOR. An empty text gives 01
    // 06 00 10, hence check bytes 17 and E8.
    std::uint8_t check = 0;
    for (const std::uint8_t byte : request) check ^= byte;
    request.push_back(check);
    request.push_back(static_cast<std::uint8_t>(check ^ 0xFF));
    return request;
}

std::vector<std::size_t> zero_read_positions(std::string_view text) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A real '0' also has the value 0 and is left out by name: "1a 0" yields positions 1 and
        // 2.
        if (text[i] != '0' && library_digit_value(text[i]) == 0) positions.push_back(i);
    }
    return positions;
}

namespace {
// The -1 lets the caller tell a bad character from the digit 0, which library_digit_value does
// not.
int raw_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == ':' || c == '-' || c == ',';
}
}  // namespace

std::optional<Bytes> parse_raw_hex(std::string_view text, std::string& error) {
    Bytes bytes;
    int high = -1;  // the first digit of a byte, while its second is awaited
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_separator(c)) {
            // Separators may lead, trail or repeat, but not split a byte: "01  02" passes and "0
            // 1" fails at character 2, counted from 1.
            if (high >= 0) {
                error = "a byte needs two hex digits (at character " + std::to_string(i + 1) + ")";
                return std::nullopt;
            }
            continue;
        }
        const int value = raw_digit_value(c);
        if (value < 0) {
            error.assign(1, '\'');
            error += c;
            error += "' at character ";
            error += std::to_string(i + 1);
            error += " is not a hex digit";
            return std::nullopt;
        }
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0) {
        error = "a byte needs two hex digits (the last one has one)";
        return std::nullopt;
    }
    return bytes;
}

}  // namespace vakor::cli
