// SPDX-License-Identifier: MIT
#include "platform/mapped/mapping.hpp"

#include <cstring>

#include "common/decimal.hpp"
#include "common/port_name.hpp"
#include "platform/line_rule.hpp"
#include "platform/mapped/mapping_file.hpp"

namespace vakor::mapped {

namespace {

constexpr char kRfc2217Prefix[] = "rfc2217://";
constexpr char kTcpPrefix[] = "tcp://";
constexpr char kSerialPrefix[] = "serial:";
// NAME URL BAUD FRAME and the options (a serial line's seven); a few more are kept, so that
// a repeated option is named as such.
constexpr std::size_t kMaxWords = 12;

using sys::BYTE;

struct Word {
    const char* text;
    std::size_t length;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool starts_with(const Word& word, const char* prefix, std::size_t prefix_length) {
    return word.length >= prefix_length && std::memcmp(word.text, prefix, prefix_length) == 0;
}

// A decimal number of 1 to `digits` digits and nothing else, through the library's one
// decimal reader; false for anything else (a sign, a space, an empty text).
bool read_number(const char* text, std::size_t length, std::size_t digits, std::uint32_t* value) {
    if (length == 0 || length > digits) return false;
    char copy[11] = {};
    for (std::size_t i = 0; i < length; ++i) {
        if (!is_ascii_digit(text[i])) return false;
        copy[i] = text[i];
    }
    const Decimal number = read_decimal(copy);
    if (number.overflow) return false;
    *value = number.value;
    return true;
}

bool is_name_char(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

bool is_ipv6_char(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// HOST:PORT after the scheme: a name or IPv4 literal, or a bracketed IPv6 literal.
const char* parse_address(const char* text, std::size_t length, Mapping* out) {
    std::size_t host_begin = 0;
    std::size_t host_end = 0;
    std::size_t at = 0;
    if (length > 0 && text[0] == '[') {
        host_begin = 1;
        while (at < length && text[at] != ']') ++at;
        if (at == length) return "an IPv6 address without its closing ']'";
        host_end = at++;
        for (std::size_t i = host_begin; i < host_end; ++i) {
            if (!is_ipv6_char(text[i])) return "a character that no IPv6 address holds";
        }
        if (host_end - host_begin < 2 || std::memchr(text + 1, ':', host_end - 1) == nullptr) {
            return "an IPv6 address that is not one";
        }
    } else {
        while (at < length && text[at] != ':') {
            if (!is_name_char(text[at])) return "a character that no host name holds";
            ++at;
        }
        host_end = at;
        if (host_end == 0) return "no host";
    }
    if (host_end - host_begin > kMaxHost) return "a host name longer than 253 characters";
    if (at == length || text[at] != ':') return "no port number after the host";
    std::uint32_t port = 0;
    if (!read_number(text + at + 1, length - at - 1, 5, &port) || port == 0 || port > 65535) {
        return "a port number that is not 1 to 65535";
    }
    std::memcpy(out->host, text + host_begin, host_end - host_begin);
    out->host[host_end - host_begin] = '\0';
    out->port = static_cast<std::uint16_t>(port);
    return nullptr;
}

// FRAME: data bits 5..8, parity N, O, E, M or S (either case), stop bits 1, 1.5 or 2.
const char* parse_frame(const Word& word, Mapping* out) {
    if (word.length < 3) return "a frame that is not like 8N1";
    const char bits = word.text[0];
    if (bits < '5' || bits > '8') return "a frame whose data bits are not 5 to 8";
    constexpr char kParities[] = "NOEMS";
    const char* parity = std::strchr(kParities, ascii_upper(word.text[1]));
    if (parity == nullptr || *parity == '\0') return "a frame whose parity is not N, O, E, M or S";
    const Word stop{word.text + 2, word.length - 2};
    BYTE stop_code = 0;
    if (stop.length == 1 && stop.text[0] == '1') {
        stop_code = 0;
    } else if (stop.length == 3 && std::memcmp(stop.text, "1.5", 3) == 0) {
        stop_code = 1;
    } else if (stop.length == 1 && stop.text[0] == '2') {
        stop_code = 2;
    } else {
        return "a frame whose stop bits are not 1, 1.5 or 2";
    }
    out->size = static_cast<BYTE>(bits - '0');
    out->parity = static_cast<BYTE>(parity - kParities);
    out->stop = stop_code;
    return nullptr;
}

// An option: a word with '=' in it, or one of the options that stand alone.
bool is_option(const Word& word) {
    return std::memchr(word.text, '=', word.length) != nullptr ||
           (word.length == 12 && std::memcmp(word.text, "rx-during-tx", 12) == 0);
}

bool word_is(const Word& word, const char* text) {
    const std::size_t length = std::strlen(text);
    return word.length == length && std::memcmp(word.text, text, length) == 0;
}

// The value of NAME=VALUE when the word is that option, else nullptr; *length its length.
const char* value_of(const Word& word, const char* name, std::size_t* length) {
    const std::size_t name_length = std::strlen(name);
    if (word.length <= name_length || std::memcmp(word.text, name, name_length) != 0 ||
        word.text[name_length] != '=') {
        return nullptr;
    }
    *length = word.length - name_length - 1;
    return word.text + name_length + 1;
}

// The RS-485 options of a serial line: true when the word is one (then *problem says what
// is wrong with it, or stays nullptr). seen: a bit per option, for the ones given twice.
bool parse_rs485_option(const Word& word, unsigned* seen, Rs485* out, const char** problem) {
    enum : unsigned { kMode = 1, kRtsOnSend = 2, kBefore = 4, kAfter = 8, kRx = 16 };
    std::size_t length = 0;
    const auto once = [seen, problem](unsigned bit, const char* twice) {
        if ((*seen & bit) != 0) *problem = twice;
        *seen |= bit;
        return *problem == nullptr;
    };
    if (const char* value = value_of(word, "rs485", &length)) {
        if (!once(kMode, "rs485= given twice")) return true;
        const Word mode{value, length};
        if (word_is(mode, "kernel")) {
            out->mode = Direction::Kernel;
        } else if (word_is(mode, "toggle")) {
            out->mode = Direction::Toggle;
        } else {
            *problem = "an rs485= other than rs485=kernel or rs485=toggle";
        }
        return true;
    }
    if (const char* value = value_of(word, "rts-on-send", &length)) {
        if (!once(kRtsOnSend, "rts-on-send= given twice")) return true;
        if (length != 1 || (value[0] != '0' && value[0] != '1')) {
            *problem = "an rts-on-send= other than 1 or 0";
        } else {
            out->rts_on_send = value[0] == '1';
        }
        return true;
    }
    const bool before = value_of(word, "delay-before", &length) != nullptr;
    if (before || value_of(word, "delay-after", &length) != nullptr) {
        if (!once(before ? kBefore : kAfter, before ? "delay-before= given twice" : "delay-after= given twice"))
            return true;
        std::uint32_t delay = 0;
        if (!read_number(word.text + word.length - length, length, 3, &delay) || delay > kMaxDirectionDelayMs) {
            *problem = before ? "a delay-before that is not 0 to 100 ms" : "a delay-after that is not 0 to 100 ms";
            return true;
        }
        (before ? out->delay_before_ms : out->delay_after_ms) = static_cast<std::uint8_t>(delay);
        return true;
    }
    if (word_is(word, "rx-during-tx")) {
        if (once(kRx, "rx-during-tx given twice")) out->rx_during_tx = true;
        return true;
    }
    return false;
}

// The words an RS-485 option starts with, for a line that is not serial.
bool looks_like_rs485_option(const Word& word) {
    return starts_with(word, "rs485=", 6) || starts_with(word, "rts-on-send=", 12) ||
           starts_with(word, "delay-before=", 13) || starts_with(word, "delay-after=", 12) ||
           word_is(word, "rx-during-tx");
}

// The options after a line's target, each known one at most once: reply= and gap= on every
// kind of line, the RS-485 options on a serial line only.
const char* parse_options(const Word* words, std::size_t count, bool serial, PortOptions* out) {
    bool seen_reply = false;
    bool seen_gap = false;
    unsigned seen_rs485 = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Word& word = words[i];
        if (!is_option(word)) return "a field after the options (the options come last)";
        constexpr char kGap[] = "gap=";
        constexpr std::size_t kGapLength = sizeof kGap - 1;
        const char* problem = nullptr;
        if (word_is(word, "reply=length")) {
            if (seen_reply) return "reply= given twice";
            seen_reply = true;
            out->reply_by_length = true;
        } else if (starts_with(word, kGap, kGapLength)) {
            if (seen_gap) return "gap= given twice";
            seen_gap = true;
            std::uint32_t gap = 0;
            if (!read_number(word.text + kGapLength, word.length - kGapLength, 5, &gap) || gap < kMinGapMs ||
                gap > kMaxGapMs) {
                return "a gap that is not 1 to 10000 ms";
            }
            out->gap_ms = static_cast<std::uint16_t>(gap);
        } else if (starts_with(word, "reply=", 6)) {
            return "a reply= other than reply=length";
        } else if (!serial && looks_like_rs485_option(word)) {
            return "an RS-485 option on a line that is not serial: (a network device server switches its own "
                   "transceiver)";
        } else if (serial && parse_rs485_option(word, &seen_rs485, &out->rs485, &problem)) {
            if (problem != nullptr) return problem;
        } else {
            return serial ? "an option that is none of reply=length, gap=MS and the RS-485 options"
                          : "an option that is neither reply=length nor gap=MS";
        }
    }
    // The RS-485 settings mean something only with a mode, rx-during-tx only the driver's.
    if (seen_rs485 != 0 && out->rs485.mode == Direction::None)
        return "an RS-485 option without rs485=kernel or rs485=toggle";
    if (out->rs485.rx_during_tx && out->rs485.mode != Direction::Kernel)
        return "rx-during-tx without rs485=kernel (the library's toggle never turns the receiver off)";
    return nullptr;
}

// serial:TARGET. Linux: an absolute path; Windows: a device name, no path separator in it.
const char* parse_serial_target(const char* text, std::size_t length, Mapping* out) {
    if (length == 0) return "a serial target that is empty";
#ifdef _WIN32
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '\\' || text[i] == '/')
            return "a serial target with a path separator (give a name: COM12)";
    }
#else
    if (text[0] != '/') return "a serial target that is not an absolute path";
#endif
    std::memcpy(out->target, text, length);
    out->target[length] = '\0';
    return nullptr;
}

const char* parse_fields(const Word* words, std::size_t count, Mapping* out) {
    if (count < 2) return "no URL after the name";
    if (count > kMaxWords) return "more than NAME URL BAUD FRAME and the options";
    // The settings: the words after the URL up to the first option.
    std::size_t settings = 0;
    while (2 + settings < count && !is_option(words[2 + settings])) ++settings;
    const Word& url = words[1];
    constexpr std::size_t kSerialLength = sizeof kSerialPrefix - 1;
    if (starts_with(url, kSerialPrefix, kSerialLength)) {
        out->scheme = Scheme::Serial;
        if (settings > 0) return "a baud rate or frame on a serial line (the open's settings apply)";
        if (const char* problem =
                parse_serial_target(url.text + kSerialLength, url.length - kSerialLength, out)) {
            return problem;
        }
        return parse_options(words + 2, count - 2, true, &out->options);
    }
    if (settings == 1) return "a baud rate without a frame";
    if (settings > 2) return "more than NAME URL BAUD FRAME";
    constexpr std::size_t kRfcLength = sizeof kRfc2217Prefix - 1;
    constexpr std::size_t kTcpLength = sizeof kTcpPrefix - 1;
    std::size_t skip = 0;
    if (starts_with(url, kRfc2217Prefix, kRfcLength)) {
        out->scheme = Scheme::Rfc2217;
        skip = kRfcLength;
    } else if (starts_with(url, kTcpPrefix, kTcpLength)) {
        out->scheme = Scheme::RawTcp;
        skip = kTcpLength;
    } else {
        return "a URL that starts with none of rfc2217://, tcp:// and serial:";
    }
    if (const char* problem = parse_address(url.text + skip, url.length - skip, out)) return problem;
    if (const char* problem = parse_options(words + 2 + settings, count - 2 - settings, false, &out->options)) {
        return problem;
    }
    if (settings == 0) return nullptr;
    if (out->scheme != Scheme::RawTcp) return "a baud rate and frame on a line that is not tcp://";
    std::uint32_t baud = 0;
    if (!read_number(words[2].text, words[2].length, 10, &baud) || baud == 0) {
        return "a baud rate that is not a whole number above 0";
    }
    out->baud = baud;
    if (const char* problem = parse_frame(words[3], out)) return problem;
    if (!sys::is_valid_line(out->baud, out->size, out->parity, out->stop)) {
        return "a frame no line takes (1.5 stop bits need 5 data bits, 2 stop bits more than 5)";
    }
    return nullptr;
}

// The line splitter over any source of bytes: one fixed buffer, lines delivered without
// their ends; a line too long is delivered malformed, with its name taken from what fits.
using ReadFn = std::ptrdiff_t (*)(void* source, char* buffer, std::size_t count);

bool split_lines(ReadFn read, void* source, MappingVisitor visit, void* context) {
    constexpr std::size_t kKeep = kMaxMappingLine + 1;  // the longest line and its CR
    char buffer[2 * kKeep];                             // a line starts at buffer[0]
    std::size_t used = 0;
    bool overlong = false;  // the line did not fit: bytes past kKeep are dropped up to its end
    std::size_t number = 0;

    // The line in buffer[0, length); an overlong one is passed with a length that says so.
    auto deliver = [&](std::size_t length) {
        const char* text = buffer;
        if (number == 0 && used >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
            text += 3;  // a byte-order mark before the first line
            length -= 3;
        }
        MappingLine line = parse_mapping_line(text, overlong ? kKeep + 1 : length);
        line.number = ++number;
        overlong = false;
        return visit(context, line);
    };

    for (;;) {
        const std::ptrdiff_t got = read(source, buffer + used, sizeof buffer - used);
        if (got < 0) return false;
        std::size_t search = used;  // the bytes before were searched already
        used += static_cast<std::size_t>(got);
        for (;;) {
            const void* end = std::memchr(buffer + search, '\n', used - search);
            if (end == nullptr) break;
            const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - buffer);
            if (!deliver(length)) return true;
            std::memmove(buffer, buffer + length + 1, used - length - 1);
            used -= length + 1;
            search = 0;
        }
        if (used > kKeep) {
            overlong = true;
            used = kKeep;
        }
        if (got == 0) {
            if (used > 0 || overlong) deliver(used);
            return true;
        }
    }
}

struct MemorySource {
    const char* text;
    std::size_t left;
};

std::ptrdiff_t read_memory(void* source, char* buffer, std::size_t count) {
    auto* memory = static_cast<MemorySource*>(source);
    const std::size_t n = memory->left < count ? memory->left : count;
    std::memcpy(buffer, memory->text, n);
    memory->text += n;
    memory->left -= n;
    return static_cast<std::ptrdiff_t>(n);
}

std::ptrdiff_t read_file(void* source, char* buffer, std::size_t count) {
    return read_mapping_file(*static_cast<std::intptr_t*>(source), buffer, count);
}

struct Search {
    const char* name;
    std::size_t length;
    Lookup result;
    Mapping* out;
    MappingSource* source;
};

bool match(void* context, const MappingLine& line) {
    auto* search = static_cast<Search*>(context);
    if (line.kind == LineKind::Blank || line.name_length != search->length ||
        std::memcmp(line.name, search->name, search->length) != 0) {
        return true;
    }
    if (search->source != nullptr) {
        search->source->line = line.number;
        search->source->problem = line.problem;
    }
    if (line.kind == LineKind::Entry) {
        *search->out = line.mapping;
        search->result = Lookup::Mapped;
    } else {
        search->result = Lookup::Malformed;
    }
    return false;  // the first line for a name wins
}

}  // namespace

MappingLine parse_mapping_line(const char* text, std::size_t length) {
    MappingLine line;
    const bool too_long =
        length > kMaxMappingLine + 1 || (length == kMaxMappingLine + 1 && text[kMaxMappingLine] != '\r');
    if (!too_long && length > 0 && text[length - 1] == '\r') --length;
    if (too_long) length = kMaxMappingLine;  // the name is read from what was kept

    Word words[kMaxWords + 1] = {};
    std::size_t count = 0;
    for (std::size_t at = 0; at < length && text[at] != '#';) {
        if (is_blank(text[at])) {
            ++at;
            continue;
        }
        const std::size_t begin = at;
        while (at < length && !is_blank(text[at]) && text[at] != '#') ++at;
        if (count <= kMaxWords) words[count] = Word{text + begin, at - begin};
        ++count;
    }
    if (count == 0 && !too_long) return line;

    line.kind = LineKind::Malformed;
    if (count > 0) {
        line.name = words[0].text;
        line.name_length = words[0].length;
    }
    if (too_long) {
        line.problem = "a line longer than 255 bytes";
        return line;
    }
    char name[kMaxMappingLine + 1] = {};
    std::memcpy(name, words[0].text, words[0].length);
    if (!is_valid_port_name(name)) {
        line.problem = "a name that no open can reach (not COM1 to COM256)";
        return line;
    }
    line.problem = parse_fields(words, count, &line.mapping);
    if (line.problem == nullptr) line.kind = LineKind::Entry;
    return line;
}

void scan_mapping_text(const char* text, std::size_t length, MappingVisitor visit, void* context) {
    MemorySource source{text, length};
    split_lines(read_memory, &source, visit, context);
}

ScanResult scan_mapping(MappingVisitor visit, void* context, const void* module, char* path,
                        std::size_t capacity) {
    std::intptr_t handle = 0;
    switch (open_mapping_file(module, &handle, path, capacity)) {
        case MappingFile::Absent:
            return ScanResult::NoFile;
        case MappingFile::Unreadable:
            return ScanResult::Unreadable;
        case MappingFile::Open:
            break;
    }
    const bool read = split_lines(read_file, &handle, visit, context);
    close_mapping_file(handle);
    return read ? ScanResult::Read : ScanResult::Unreadable;
}

Lookup find_mapping(const char* name, Mapping* out, MappingSource* source) {
    Search search{name, std::strlen(name), Lookup::NotMapped, out, source};
    char* path = source != nullptr ? source->file : nullptr;
    switch (scan_mapping(match, &search, nullptr, path, source != nullptr ? sizeof source->file : 0)) {
        case ScanResult::NoFile:
            return Lookup::NotMapped;
        case ScanResult::Unreadable:
            return Lookup::Unreadable;
        case ScanResult::Read:
            break;
    }
    return search.result;
}

}  // namespace vakor::mapped
