// SPDX-License-Identifier: MIT
// The port mapping's line reader, on arbitrary text: what it hands on is consistent, and the
// options rule holds for every line it takes.
//
// Input: arbitrary bytes, read as a whole mapping text (lines, ends, a byte-order mark). For
// each line the reader delivers: a blank line names nothing; a malformed one says why; an
// entry names a port an open can reach, a port number 1..65535 (network) or an absolute
// target (serial), and a gap of 0 or 1..10000 ms. Then, for an entry line short enough and
// without a comment or CR: with " gap=0" after it, the line is malformed (an out-of-range
// option); with " reply=length" after it, it is an entry with reply=length when it had none,
// and malformed when it had one (an option given twice). Lines of 8 words or more are left
// out of that (the reader takes a bounded number of words).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/port_name.hpp"
#include "fuzz_check.hpp"
#include "platform/mapped/mapping.hpp"

namespace {

using vakor::mapped::LineKind;
using vakor::mapped::MappingLine;
using vakor::mapped::Scheme;

struct Seen {
    std::vector<std::string> entries;  // the texts of the entry lines, as split
    std::size_t lines = 0;
};

void check_line(const MappingLine& line) {
    switch (line.kind) {
        case LineKind::Blank:
            FUZZ_CHECK(line.name == nullptr);
            break;
        case LineKind::Malformed:
            FUZZ_CHECK(line.problem != nullptr && line.problem[0] != '\0');
            break;
        case LineKind::Entry: {
            FUZZ_CHECK(line.problem == nullptr && line.name != nullptr && line.name_length > 0);
            const std::string name(line.name, line.name_length);
            FUZZ_CHECK(vakor::is_valid_port_name(name.c_str()));
            const auto& m = line.mapping;
            if (m.scheme == Scheme::Serial) {
                FUZZ_CHECK(m.target[0] == '/');
            } else {
                FUZZ_CHECK(m.port >= 1 && m.host[0] != '\0');
            }
            FUZZ_CHECK(m.options.gap_ms == 0 || (m.options.gap_ms >= vakor::mapped::kMinGapMs &&
                                                 m.options.gap_ms <= vakor::mapped::kMaxGapMs));
            break;
        }
    }
}

bool visit(void* context, const MappingLine& line) {
    auto* seen = static_cast<Seen*>(context);
    ++seen->lines;
    FUZZ_CHECK(line.number == seen->lines);
    check_line(line);
    return true;
}

// Words separated by spaces or tabs, as the reader splits a line.
std::size_t words(const std::string& line) {
    std::size_t count = 0;
    bool in_word = false;
    for (const char c : line) {
        const bool blank = c == ' ' || c == '\t';
        if (!blank && !in_word) ++count;
        in_word = !blank;
    }
    return count;
}

MappingLine parse(const std::string& text) {
    return vakor::mapped::parse_mapping_line(text.data(), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    Seen seen;
    vakor::mapped::scan_mapping_text(text, size, visit, &seen);

    // Each line of the input on its own, as the reader splits it (LF ends a line).
    std::size_t begin = 0;
    while (begin <= size) {
        const void* end = std::memchr(text + begin, '\n', size - begin);
        const std::size_t length =
            end ? static_cast<std::size_t>(static_cast<const char*>(end) - text) - begin : size - begin;
        const std::string line(text + begin, length);
        begin += length + 1;
        const MappingLine first = parse(line);
        check_line(first);
        if (first.kind != LineKind::Entry) continue;
        if (line.find_first_of("#\r", 0) != std::string::npos ||
            line.size() + 13 > vakor::mapped::kMaxMappingLine)
            continue;
        FUZZ_CHECK(parse(line + " gap=0").kind == LineKind::Malformed);
        if (words(line) >= 8) continue;  // one more word may be more than a line takes
        const MappingLine more = parse(line + " reply=length");
        if (first.mapping.options.reply_by_length) {
            FUZZ_CHECK(more.kind == LineKind::Malformed);
        } else {
            FUZZ_CHECK(more.kind == LineKind::Entry && more.mapping.options.reply_by_length);
            FUZZ_CHECK(more.mapping.options.gap_ms == first.mapping.options.gap_ms);
        }
        if (!end) break;
    }
    return 0;
}
