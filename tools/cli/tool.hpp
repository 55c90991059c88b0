// SPDX-License-Identifier: MIT
// What the vakor commands share: exit statuses, failure reports, the command-text warning,
// and the commands kept in files of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codes.hpp"
#include "options.hpp"

namespace vakor::cli {

// Exit statuses, as --help and the README document them.
constexpr int kExitOk = 0;
constexpr int kExitLibraryError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOpen = 3;
constexpr int kExitMapping = 4;  // ports --check: a malformed mapping line, or no readable mapping
constexpr int kExitInterrupted = 130;

// "  what to do: ..." on stderr, for a code that has advice.
void print_advice(std::int32_t code, Operation operation);

// Reports a failed library call on stderr: the code's name, its meaning and what to do.
void report_failure(std::string_view command, std::string_view what, std::int32_t code, Operation operation);

// Warns on stderr about characters of a pass-through text that the library reads as 0, and
// notes an odd last character.
void warn_about_command_text(std::string_view command, const std::string& text);

// A count with its noun: "1 port", "2 ports", "1 try", "3 tries" (`many`: the plural, when
// it is not the noun and "s").
inline std::string counted(std::size_t n, std::string_view one, std::string_view many = {}) {
    std::string text = std::to_string(n);
    text += ' ';
    if (n == 1) return text.append(one);
    return many.empty() ? text.append(one).append("s") : text.append(many);
}

int run_ports(const Arguments& args);
int run_scan(const Arguments& args);

}  // namespace vakor::cli
