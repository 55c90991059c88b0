// SPDX-License-Identifier: MIT
// The script file. One rule per line; the first rule whose match fits a valid request's
// data bytes chooses the reply. Requests no rule matches get the reply the command line
// chose. '#' starts a comment; blank lines are ignored. Tokens are separated by blanks.
//
//   LINE    := MATCH ACTION...
//   MATCH   := *           any request
//            | -           a request without data
//            | HEX         exactly these data bytes (0102)
//            | HEX*        data that start with these bytes (01*)
//   ACTION  := echo                status 0, the request's data echoed (the default reply)
//            | status N            status byte N, 0..255 (decimal, or hex as 0x..)
//            | data HEX | data -   these reply data instead of the echo
//            | long [N]            a reply of N bytes in all (default 300), data padded
//            | bad-check           check byte B wrong (A xor B is not FF)
//            | bad-length          length field one more than the bytes sent
//            | raw HEX             exactly these bytes instead of a reply packet
//            | delay MS            wait MS milliseconds before the first byte
//            | pause MS [after K]  stop MS milliseconds inside the reply, after K bytes
//                                  (default 3)
//            | silent              send nothing
//            | chunks ITEM...      the rest of the line, played in order: HEX sends bytes,
//                                  +MS waits; e.g. chunks 010700 +80 1000 16E9
//
// HEX is an even number of hex digits, in either case, without blanks. `silent` and
// `chunks` stand alone; `raw` takes delay and pause but no packet action (status, data,
// long, bad-check, bad-length). Any error names its line and stops the program.
#include "sim/script.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace vakor::sim {

const char* const script_help =
    "Script file (--script FILE): one rule per line, the first rule that matches a valid\n"
    "request's data chooses the reply; unmatched requests get the command line's reply.\n"
    "'#' starts a comment. A rule is a MATCH then one or more ACTIONs, blank-separated:\n"
    "  MATCH   *            any request\n"
    "          -            a request without data\n"
    "          HEX          exactly these data bytes, e.g. 0102\n"
    "          HEX*         data starting with these bytes, e.g. 01*\n"
    "  ACTION  echo                status 0 and the request's data (the default reply)\n"
    "          status N            status byte N (0..255, or 0x..)\n"
    "          data HEX | data -   these reply data instead of the echo\n"
    "          long [N]            a reply of N bytes in all (default 300)\n"
    "          bad-check           wrong check byte B\n"
    "          bad-length          length field one more than the bytes sent\n"
    "          raw HEX             exactly these bytes instead of a reply packet\n"
    "          delay MS            wait MS ms before the first byte\n"
    "          pause MS [after K]  wait MS ms inside the reply, after K bytes (default 3)\n"
    "          silent              send nothing\n"
    "          chunks ITEM...      the rest of the line: HEX sends, +MS waits\n"
    "  HEX: an even number of hex digits, no blanks. silent and chunks stand alone;\n"
    "  raw takes delay and pause only. An error names its line and stops vakor-sim.\n"
    "  Example:\n"
    "    0102   status 5               # request data 01 02: status 5\n"
    "    03*    pause 80 after 3       # data starting 03: echo, 80 ms after 3 bytes\n"
    "    04     chunks 010700 +80 1000 16E9\n"
    "    05     raw 010800100016E9     # length field 8, 7 bytes sent\n"
    "    -      silent                 # no data: no answer\n";

namespace {

[[noreturn]] void fail(const std::string& source, int line_no, const std::string& message) {
    throw ScriptError(source + ":" + std::to_string(line_no) + ": " + message);
}

std::optional<std::uint32_t> parse_number(const std::string& t, std::uint32_t max) {
    const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    const char* first = t.data() + (hex ? 2 : 0);
    const char* last = t.data() + t.size();
    if (first == last) return std::nullopt;
    std::uint32_t v = 0;
    const auto [ptr, ec] = std::from_chars(first, last, v, hex ? 16 : 10);
    if (ec != std::errc{} || ptr != last || v > max) return std::nullopt;
    return v;
}

}  // namespace

bool ScriptLine::matches(const Bytes& request_data) const {
    switch (match) {
        case Match::Any:
            return true;
        case Match::Exact:
            return request_data == data;
        case Match::Prefix:
            return request_data.size() >= data.size() &&
                   std::equal(data.begin(), data.end(), request_data.begin());
    }
    return false;
}

std::optional<ScriptLine> parse_script_line(const std::string& text, int line_no, const std::string& source) {
    const std::string line = text.substr(0, text.find('#'));
    std::istringstream in(line);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;) tokens.push_back(t);
    if (tokens.empty()) return std::nullopt;

    const auto error = [&](const std::string& message) { fail(source, line_no, message); };
    ScriptLine rule;
    rule.line_no = line_no;
    const std::string& m = tokens[0];
    if (m == "*") {
        rule.match = ScriptLine::Match::Any;
    } else if (m == "-") {
        rule.match = ScriptLine::Match::Exact;
    } else {
        const bool prefix = m.back() == '*';
        const auto bytes = from_hex(prefix ? m.substr(0, m.size() - 1) : m);
        if (!bytes || (prefix && bytes->empty()))
            error("'" + m + "' is not a match (*, -, HEX or HEX*, HEX an even number of hex digits)");
        rule.match = prefix ? ScriptLine::Match::Prefix : ScriptLine::Match::Exact;
        rule.data = *bytes;
    }
    if (tokens.size() == 1) error("no action after the match '" + m + "'");

    ReplySpec& r = rule.reply;
    bool packet_action = false;  // status, data, long, bad-check, bad-length, echo
    bool seen_raw = false;
    std::size_t actions = 0;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        const std::string& a = tokens[i];
        ++actions;
        const auto argument = [&](const char* what) -> const std::string& {
            if (i + 1 >= tokens.size()) error("'" + a + "' needs " + what);
            return tokens[++i];
        };
        const auto number = [&](const char* what, std::uint32_t max) {
            const std::string& t = argument(what);
            const auto v = parse_number(t, max);
            if (!v) error("'" + a + "': '" + t + "' is not " + what);
            return *v;
        };
        const auto hex = [&](const std::string& t) {
            const auto bytes = from_hex(t);
            if (!bytes || bytes->empty())
                error("'" + a + "': '" + t + "' is not hex bytes (an even number of hex digits)");
            return *bytes;
        };
        if (a == "echo") {
            packet_action = true;
        } else if (a == "status") {
            r.status = static_cast<std::uint8_t>(number("a status from 0 to 255", 255));
            packet_action = true;
        } else if (a == "data") {
            const std::string& t = argument("hex bytes or -");
            r.data = t == "-" ? Bytes{} : hex(t);
            packet_action = true;
        } else if (a == "long") {
            r.long_length = default_long_length;
            if (i + 1 < tokens.size() && parse_number(tokens[i + 1], 65535)) {
                r.long_length = *parse_number(tokens[++i], 65535);
                if (r.long_length < 7) error("'long': a reply packet has at least 7 bytes");
            }
            packet_action = true;
        } else if (a == "bad-check") {
            r.bad_check = true;
            packet_action = true;
        } else if (a == "bad-length") {
            r.bad_length = true;
            packet_action = true;
        } else if (a == "raw") {
            if (seen_raw) error("'raw' given twice");
            r.kind = ReplySpec::Kind::Raw;
            r.raw = hex(argument("hex bytes"));
            seen_raw = true;
        } else if (a == "delay") {
            r.delay_ms = number("milliseconds", 3'600'000);
        } else if (a == "pause") {
            r.pause_ms = number("milliseconds", 3'600'000);
            if (r.pause_ms == 0) error("'pause': give a pause of at least 1 ms");
            if (i + 1 < tokens.size() && tokens[i + 1] == "after") {
                ++i;
                r.pause_after = number("a byte count", 65535);
                if (r.pause_after == 0) error("'after': the pause comes after at least 1 byte");
            }
        } else if (a == "after") {
            error("'after' belongs right after 'pause MS'");
        } else if (a == "silent") {
            r.kind = ReplySpec::Kind::Silent;
        } else if (a == "chunks") {
            if (i != 1) error("'chunks' stands alone: it takes the rest of the line");
            if (i + 1 >= tokens.size()) error("'chunks' needs hex bytes and +MS pauses");
            r.kind = ReplySpec::Kind::Chunks;
            std::uint32_t pause = 0;
            for (++i; i < tokens.size(); ++i) {
                const std::string& t = tokens[i];
                if (t[0] == '+') {
                    const auto v = parse_number(t.substr(1), 3'600'000);
                    if (!v) error("'chunks': '" + t + "' is not a pause (+MS)");
                    pause += *v;
                } else {
                    r.chunks.push_back({pause, hex(t)});
                    pause = 0;
                }
            }
            if (pause != 0) error("'chunks': a pause at the end sends nothing after it");
        } else {
            error("unknown action '" + a + "'");
        }
    }
    if (r.kind == ReplySpec::Kind::Silent && actions > 1) error("'silent' stands alone");
    if (seen_raw && packet_action)
        error("'raw' sends its bytes as given: status, data, long, bad-check and bad-length do not apply");
    return rule;
}

const ScriptLine* Script::find(const Bytes& request_data) const {
    for (const ScriptLine& line : lines)
        if (line.matches(request_data)) return &line;
    return nullptr;
}

Script parse_script(std::istream& in, const std::string& source) {
    Script script;
    int line_no = 0;
    for (std::string text; std::getline(in, text);) {
        ++line_no;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (auto rule = parse_script_line(text, line_no, source)) script.lines.push_back(std::move(*rule));
    }
    return script;
}

Script load_script(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw ScriptError(path + ": cannot read the script file");
    return parse_script(in, path);
}

}  // namespace vakor::sim
