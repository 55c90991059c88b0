// SPDX-License-Identifier: MIT
#include "warnings.hpp"

#include <cstddef>
#include <cstring>

#include "host.hpp"
#include "common/decimal.hpp"
#include "port/frame.hpp"

namespace vakor::cli {
namespace {

// The library's decimal reading of a Baud or Timeout text, as the library takes it (`mask`:
// the bits it keeps), compared with the number typed.
std::optional<std::string> number_misreading(const std::string& text, std::uint32_t mask) {
    std::size_t i = 0;
    while (i < text.size() && ::vakor::is_ascii_space(text[i])) ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t digits_start = i;
    while (i < text.size() && ::vakor::is_ascii_digit(text[i])) ++i;
    const std::uint32_t value = ::vakor::read_decimal(text.c_str()).value & mask;
    const std::string read = std::to_string(value);
    if (i == digits_start) return "as " + read + " (it finds no digits)";
    std::string why;
    if (i < text.size()) {
        why = "it ignores '" + text.substr(i) + "' after the number";
    }
    // The digits typed, without leading zeros, against the number the library keeps.
    std::string typed = text.substr(digits_start, i - digits_start);
    typed.erase(0, std::min(typed.find_first_not_of('0'), typed.size() - 1));
    if (negative && typed != "0") {
        why += why.empty() ? "" : "; ";
        why += "a negative number wraps around";
    } else if (typed != read) {
        why += why.empty() ? "" : "; ";
        why += mask == 0xFFFFu ? "it keeps the low 16 bits" : "it keeps the number modulo 2^32";
    }
    if (why.empty()) return std::nullopt;
    return "as " + read + " (" + why + ")";
}

std::optional<std::string> frame_misreading(const std::string& text) {
    ::vakor::Frame frame{};
    if (!::vakor::parse_frame(text.c_str(), &frame)) return std::nullopt;  // -1050: the library says so
    char read[::vakor::kFrameTextSize] = {};
    ::vakor::format_frame(frame, read);
    std::string why;
    if (!::vakor::is_ascii_digit(text[0])) why = "the data bits are the number at its start: none";
    if (text.size() > 3) {
        why += why.empty() ? "" : "; ";
        why += "only the first three characters count";
        if (text.compare(2, std::string::npos, "1.5") == 0)
            why += "; one and a half stop bits come only with an open: --frame " + text;
    }
    if (why.empty()) return std::nullopt;
    return std::string("as ") + read + " (" + why + ")";
}

}  // namespace

std::optional<std::string> value_misreading(std::string_view name, const std::string& text) {
    if (name == "Baud") return number_misreading(text, 0xFFFFFFFFu);
    if (name == "Timeout") return number_misreading(text, 0xFFFFu);
    if (name == "Frame") return frame_misreading(text);
    return std::nullopt;
}

std::optional<std::string> trace_switch_problem(const char* value) {
    // As the library reads the switch (src/interface/trace.cpp): at most 1023 characters.
    constexpr std::size_t kLongest = 1023;
    if (value == nullptr || value[0] == '\0') return std::nullopt;
    const std::string text = value;
    if (text.size() > kLongest) return "it is longer than " + std::to_string(kLongest) + " characters";
    if (text == "stderr") return std::nullopt;
    if (text == "debug") return host::debug_output_problem();
    if (text.find('/') == std::string::npos && text.find('\\') == std::string::npos) {
        return "it is neither stderr, debug nor a path with a / or \\ in it (a file in the current "
               "directory: ./" +
               text + ")";
    }
    const std::string problem = host::trace_file_problem(text);
    if (problem.empty()) return std::nullopt;
    return problem;
}

}  // namespace vakor::cli
