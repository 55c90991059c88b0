// SPDX-License-Identifier: MIT
// vakor-sim's script file: lines that map a request's data to a reply. The grammar is at
// the top of script.cpp and in `vakor-sim --help`.
#pragma once

#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/replies.hpp"

namespace vakor::sim {

struct ScriptLine {
    enum class Match { Any, Exact, Prefix };
    int line_no = 0;
    Match match = Match::Any;
    Bytes data;  // the bytes to match (Exact) or to start with (Prefix)
    ReplySpec reply;

    bool matches(const Bytes& request_data) const;
};

// "NAME:LINE: message".
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One line of a script; nullopt for a blank or comment line. Throws ScriptError naming
// `source` and `line_no`.
std::optional<ScriptLine> parse_script_line(const std::string& text, int line_no,
                                            const std::string& source = "script");

struct Script {
    std::vector<ScriptLine> lines;
    // The first line that matches, or nullptr.
    const ScriptLine* find(const Bytes& request_data) const;
};

Script parse_script(std::istream& in, const std::string& source);
Script load_script(const std::string& path);  // throws ScriptError when unreadable too

// The grammar, as `vakor-sim --help` prints it.
extern const char* const script_help;

}  // namespace vakor::sim
