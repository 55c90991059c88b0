// SPDX-License-Identifier: MIT
#include "nettest/telnet.hpp"

#include <cstdio>

namespace vakor::nettest {

using namespace telnet;

bool Decoder::feed_byte(std::uint8_t b, std::vector<Event>& out, std::uint8_t* data) {
    auto emit_data = [&](std::uint8_t v) {
        // Extends the last event in the caller's list if that is data, even when it came from an
        // earlier chunk. A caller that empties the list between chunks gets separate Data events.
        if (out.empty() || out.back().kind != Event::Kind::Data) out.push_back(Event{});
        out.back().bytes.push_back(v);
        if (data) *data = v;
        return true;
    };
    // With Telnet off the state never leaves Data, and 0xFF is an ordinary byte.
    if (!telnet_) return emit_data(b);
    switch (state_) {
        case State::Data:
            if (b == IAC) {
                state_ = State::Iac;
                return false;
            }
            return emit_data(b);
        case State::Iac:
            // A doubled IAC stands for one data byte of 0xFF, so FF FF yields a single FF.
            if (b == IAC) {
                state_ = State::Data;
                return emit_data(b);
            }
            // The four verbs are the consecutive codes 251 to 254, and they alone need an option
            // byte after them.
            if (b >= WILL && b <= DONT) {
                verb_ = b;
                state_ = State::Verb;
            } else if (b == SB) {
                state_ = State::SbOption;
            } else {
                // Whatever is left counts as a complete two-byte command, including an SE with no
                // sub-negotiation open.
                out.push_back(Event{Event::Kind::Command, b, 0, {}});
                state_ = State::Data;
            }
            return false;
        case State::Verb:
            out.push_back(Event{Event::Kind::Negotiation, verb_, b, {}});
            state_ = State::Data;
            return false;
        case State::SbOption:
            // Collected in the decoder and not in `out`, so an unfinished sub-negotiation stays
            // invisible to the caller until its IAC SE arrives.
            sub_ = Event{Event::Kind::Sub, SB, b, {}};
            overflowed_ = false;
            state_ = State::Sb;
            return false;
        case State::Sb:
            if (b == IAC) {
                state_ = State::SbIac;
                return false;
            }
            break;
        case State::SbIac:
            if (b == SE) {
                state_ = State::Data;
                // One that overflowed was reported when it passed the limit, so its end adds no
                // second event. The moved-from `sub_` is assigned afresh before its next use.
                if (!overflowed_) out.push_back(std::move(sub_));
                return false;
            }
            // An IAC IAC here falls out of the switch and stores one 0xFF as a value byte, which
            // counts once towards the limit.
            state_ = State::Sb;
            if (b != IAC) return false;  // IAC followed by anything else inside a sub: dropped
            break;
    }
    // A value byte of a sub-negotiation.
    if (sub_.bytes.size() < max_sub_) {
        sub_.bytes.push_back(b);
    } else if (!overflowed_) {
        // Reported at the first byte that does not fit, and only once. With a limit of 4 and a
        // value of 6 bytes, the fifth byte emits the event holding the first 4 and the sixth is
        // dropped; parsing still runs on to IAC SE, so the rest is not mistaken for data.
        overflowed_ = true;
        out.push_back(Event{Event::Kind::SubOverflow, SB, sub_.option, sub_.bytes});
    }
    return false;
}

void Decoder::feed(const std::uint8_t* bytes, std::size_t n, std::vector<Event>& out) {
    for (std::size_t i = 0; i < n; ++i) feed_byte(bytes[i], out, nullptr);
}

std::vector<Event> Decoder::feed(const Bytes& bytes) {
    std::vector<Event> out;
    feed(bytes.data(), bytes.size(), out);
    return out;
}

std::string command_name(std::uint8_t c) {
    switch (c) {
        case IAC:
            return "IAC";
        case DONT:
            return "DONT";
        case DO:
            return "DO";
        case WONT:
            return "WONT";
        case WILL:
            return "WILL";
        case SB:
            return "SB";
        case SE:
            return "SE";
        case 241:
            return "NOP";
        case 242:
            return "DM";
        case 243:
            return "BRK";
        case 244:
            return "IP";
        case 245:
            return "AO";
        case 246:
            return "AYT";
        case 247:
            return "EC";
        case 248:
            return "EL";
        case 249:
            return "GA";
        default:
            return "CMD-" + std::to_string(c);
    }
}

std::string option_name(std::uint8_t o) {
    switch (o) {
        case BINARY:
            return "BINARY";
        case ECHO_OPTION:
            return "ECHO";
        case SGA:
            return "SGA";
        case COM_PORT:
            return "COM-PORT-OPTION";
        default:
            return "OPTION-" + std::to_string(o);
    }
}

std::string com_port_name(std::uint8_t code) {
    static const char* const names[] = {"SIGNATURE",          "SET-BAUDRATE",       "SET-DATASIZE",
                                        "SET-PARITY",         "SET-STOPSIZE",       "SET-CONTROL",
                                        "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",  "FLOWCONTROL-SUSPEND",
                                        "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
                                        "PURGE-DATA"};
    // The table is indexed by code, so its order must follow the codes, 0 to 12.
    constexpr std::uint8_t count = sizeof names / sizeof names[0];
    if (code < count) return names[code];
    // Server codes are the same table shifted by 100: 101 gives "SERVER SET-BAUDRATE", while 13 to
    // 99 and 113 upwards fall through to the number.
    if (code >= SERVER_OFFSET && code < SERVER_OFFSET + count)
        return std::string("SERVER ") + names[code - SERVER_OFFSET];
    return "CODE-" + std::to_string(code);
}

std::string hex(const std::uint8_t* bytes, std::size_t n) {
    std::string s;
    // Two digits and the terminating zero need three of these.
    char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

std::string hex(const Bytes& bytes) {
    return hex(bytes.data(), bytes.size());
}

std::string describe(const Event& e) {
    switch (e.kind) {
        case Event::Kind::Data:
            return "data (" + std::to_string(e.bytes.size()) + ") " + hex(e.bytes);
        case Event::Kind::Negotiation:
            return "IAC " + command_name(e.command) + " " + option_name(e.option);
        case Event::Kind::Command:
            return "IAC " + command_name(e.command);
        // The byte count printed is the decoder's limit, since the event holds exactly what was
        // kept.
        case Event::Kind::SubOverflow:
            return "SB " + option_name(e.option) + " longer than " + std::to_string(e.bytes.size()) +
                   " bytes, skipped to its end";
        case Event::Kind::Sub:
            break;
    }
    std::string s = "SB " + option_name(e.option);
    // Only a COM-PORT-OPTION value with at least a code byte can be read further; other options
    // are shown as plain hex.
    if (e.option != COM_PORT || e.bytes.empty()) {
        // Appended piece by piece: GCC 12 at -O3 flags the temporary of "literal + string" here.
        if (!e.bytes.empty()) {
            s += ' ';
            s += hex(e.bytes);
        }
        return s;
    }
    const std::uint8_t code = e.bytes[0];
    s += " " + com_port_name(code);
    // Folds a server's answer onto the client's code, so that both directions print their value
    // the same way.
    const std::uint8_t base = code >= SERVER_OFFSET ? code - SERVER_OFFSET : code;
    // Five bytes are the code and a 32-bit rate: 01 00 00 25 80 ends in "SET-BAUDRATE 9600". The
    // size check also keeps read_be32 inside the vector; a rate of another length falls to the
    // cases below.
    if (base == SET_BAUDRATE && e.bytes.size() == 5) return s + " " + std::to_string(read_be32(e.bytes, 1));
    // A single value byte is printed in decimal, longer ones in hex, and a lone code gets nothing
    // after its name.
    if (e.bytes.size() == 2) return s + " " + std::to_string(e.bytes[1]);
    if (e.bytes.size() > 1) s += " " + hex(e.bytes.data() + 1, e.bytes.size() - 1);
    return s;
}

Bytes escape(const Bytes& data) {
    Bytes out;
    out.reserve(data.size());
    for (const std::uint8_t b : data) {
        out.push_back(b);
        if (b == IAC) out.push_back(IAC);
    }
    return out;
}

Bytes negotiation(std::uint8_t verb, std::uint8_t option) {
    return {IAC, verb, option};
}

// Only the value is doubled; the framing IACs must stay single or the receiver would not see them
// as commands. Option 44 with value 05 FF becomes FF FA 2C 05 FF FF FF F0.
Bytes sub(std::uint8_t option, const Bytes& value) {
    Bytes out{IAC, SB, option};
    const Bytes v = escape(value);
    out.insert(out.end(), v.begin(), v.end());
    out.push_back(IAC);
    out.push_back(SE);
    return out;
}

// The code is put in front before sub() escapes, so callers pass the raw value and must not double
// 0xFF themselves.
Bytes com_port(std::uint8_t code, const Bytes& value) {
    Bytes v{code};
    v.insert(v.end(), value.begin(), value.end());
    return sub(COM_PORT, v);
}

Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Needs four bytes from `at`; nothing here checks the bounds. The casts come before the shifts
// because a byte would otherwise promote to signed int, and 0x80 or more shifted by 24 does not
// fit in one.
std::uint32_t read_be32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace vakor::nettest
