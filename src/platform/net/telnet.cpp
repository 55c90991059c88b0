// SPDX-License-Identifier: MIT
#include "platform/net/telnet.hpp"

namespace vakor::net {

namespace {

// What this client agrees to when the server asks: BINARY and SGA both ways, and the
// COM-PORT-OPTION on its own side (RFC 2217: the client WILL, the server DO). ECHO and
// everything else are refused.
bool agrees_us(std::uint8_t option) {
    return option == kOptionBinary || option == kOptionSga || option == kOptionComPort;
}
bool agrees_him(std::uint8_t option) {
    return option == kOptionBinary || option == kOptionSga;
}

void put(Telnet::Output& out, std::uint8_t verb, std::uint8_t option) {
    out.reply[out.reply_length++] = kIac;
    out.reply[out.reply_length++] = verb;
    out.reply[out.reply_length++] = option;
}

std::size_t put_sub(std::uint8_t code, const std::uint8_t* value, std::size_t count, std::uint8_t* out) {
    std::size_t at = 0;
    out[at++] = kIac;
    out[at++] = kSb;
    out[at++] = kOptionComPort;
    out[at++] = code;
    for (std::size_t i = 0; i < count; ++i) {
        out[at++] = value[i];
        if (value[i] == kIac) out[at++] = kIac;
    }
    out[at++] = kIac;
    out[at++] = kSe;
    return at;
}

}  // namespace

std::size_t Telnet::start(std::uint8_t* out) {
    // Asked for now, so RFC 1143's "want yes": the server's offer of the same (ser2net
    // offers all three at once) is then the answer, and gets no reply of its own.
    binary_.us = Side::WantYes;
    binary_.him = Side::WantYes;
    com_port_.us = Side::WantYes;
    const std::uint8_t requests[] = {kIac,          kWill, kOptionBinary, kIac,          kDo,
                                     kOptionBinary, kIac,  kWill,         kOptionComPort};
    for (std::size_t i = 0; i < sizeof requests; ++i) out[i] = requests[i];
    return sizeof requests;
}

bool Telnet::negotiated() const {
    return binary_.us == Side::Yes && binary_.him == Side::Yes && com_port_.us == Side::Yes;
}

Telnet::OptionState* Telnet::find(std::uint8_t option) {
    switch (option) {
        case kOptionBinary:
            return &binary_;
        case kOptionEcho:
            return &echo_;
        case kOptionSga:
            return &sga_;
        case kOptionComPort:
            return &com_port_;
        default:
            return nullptr;
    }
}

const Telnet::OptionState* Telnet::find(std::uint8_t option) const {
    return const_cast<Telnet*>(this)->find(option);
}

Telnet::Side Telnet::us(std::uint8_t option) const {
    const OptionState* state = find(option);
    return state == nullptr ? Side::No : state->us;
}

Telnet::Side Telnet::him(std::uint8_t option) const {
    const OptionState* state = find(option);
    return state == nullptr ? Side::No : state->him;
}

// RFC 1143 without the queue: a request in state No is answered (agreed or refused), an
// answer to this client's own request gets no reply, and a request that restates the state
// already agreed is ignored. So each request from the server gets at most one reply.
void Telnet::negotiate(std::uint8_t verb, std::uint8_t option, Output& out) {
    OptionState none{};
    OptionState* state = find(option);
    if (state == nullptr) state = &none;  // never agreed: always No
    const bool enable = verb == kWill || verb == kDo;
    const bool his_side = verb == kWill || verb == kWont;
    Side& side = his_side ? state->him : state->us;
    const bool agrees = his_side ? agrees_him(option) : agrees_us(option);
    const std::uint8_t yes = his_side ? kDo : kWill;
    const std::uint8_t no = his_side ? kDont : kWont;

    switch (side) {
        case Side::No:
            if (!enable) break;
            if (agrees) {
                side = Side::Yes;
                put(out, yes, option);
            } else {
                put(out, no, option);
            }
            break;
        case Side::Yes:
            if (enable) break;
            side = Side::No;
            put(out, no, option);
            break;
        case Side::WantNo:
            side = Side::No;
            break;
        case Side::WantYes:
            side = enable ? Side::Yes : Side::No;
            break;
    }
    if (side == Side::No && (option == kOptionBinary || (option == kOptionComPort && !his_side))) {
        refused_ = true;  // something this client needs is off: the port cannot work
    }
}

void Telnet::subnegotiation_end() {
    if (sub_overflow_ || sub_length_ < 2 || sub_[0] != kOptionComPort) return;
    const std::uint8_t code = sub_[1];
    const std::uint8_t* value = sub_ + 2;
    const std::size_t count = sub_length_ - 2;
    ComPortSettings& settings = answers_.settings;
    if (code == kServerOffset + kSetBaudRate && count == 4) {
        settings.baud = std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 |
                        std::uint32_t{value[2]} << 8 | std::uint32_t{value[3]};
        answers_.baud = true;
    } else if (count != 1) {
        return;  // notifications and answers this client does not ask for
    } else if (code == kServerOffset + kSetDataSize) {
        settings.size = value[0];
        answers_.size = true;
    } else if (code == kServerOffset + kSetParity) {
        settings.parity = value[0];
        answers_.parity = true;
    } else if (code == kServerOffset + kSetStopSize) {
        settings.stop = value[0];
        answers_.stop = true;
    } else if (code == kServerOffset + kPurgeData && value[0] == kPurgeReceiveBuffer) {
        answers_.purge = true;
        dropping_ = false;
    }
}

std::size_t Telnet::feed(const std::uint8_t* in, std::size_t count, Output& out) {
    std::size_t taken = 0;
    for (; taken < count; ++taken) {
        const std::uint8_t byte = in[taken];
        const bool data_full = !dropping_ && out.data_length == out.data_capacity;
        switch (state_) {
            case State::Data:
                if (byte == kIac) {
                    state_ = State::Iac;
                } else if (data_full) {
                    return taken;
                } else if (!dropping_) {
                    out.data[out.data_length++] = byte;
                }
                break;
            case State::Iac:
                if (byte == kIac) {  // a doubled 0xFF: one data byte
                    if (data_full) return taken;
                    if (!dropping_) out.data[out.data_length++] = byte;
                    state_ = State::Data;
                } else if (byte >= kWill && byte <= kDont) {
                    verb_ = byte;
                    state_ = State::Verb;
                } else if (byte == kSb) {
                    sub_length_ = 0;
                    sub_overflow_ = false;
                    state_ = State::Sub;
                } else {
                    state_ = State::Data;  // NOP, GA, a stray SE, ...: no meaning here
                }
                break;
            case State::Verb:
                if (out.reply_capacity - out.reply_length < 3) return taken;
                negotiate(verb_, byte, out);
                state_ = State::Data;
                break;
            case State::Sub:
                if (byte == kIac) {
                    state_ = State::SubIac;
                } else if (sub_length_ < kMaxSubnegotiation) {
                    sub_[sub_length_++] = byte;
                } else {
                    sub_overflow_ = true;  // too long: skipped to its end
                }
                break;
            case State::SubIac:
                if (byte == kIac) {
                    if (sub_length_ < kMaxSubnegotiation) {
                        sub_[sub_length_++] = byte;
                    } else {
                        sub_overflow_ = true;
                    }
                    state_ = State::Sub;
                } else if (byte == kSe) {
                    subnegotiation_end();
                    state_ = State::Data;
                } else {
                    // IAC and a command inside a sub-negotiation: the sub-negotiation is
                    // dropped and the command read as one.
                    state_ = State::Iac;
                    --taken;  // the byte again, in state Iac
                }
                break;
        }
    }
    return taken;
}

std::size_t encode_data(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::size_t capacity,
                        std::size_t* consumed) {
    std::size_t at = 0;
    std::size_t i = 0;
    for (; i < count; ++i) {
        const std::size_t need = in[i] == kIac ? 2 : 1;
        if (capacity - at < need) break;
        out[at++] = in[i];
        if (need == 2) out[at++] = kIac;
    }
    *consumed = i;
    return at;
}

std::size_t encode_settings(const ComPortSettings& settings, std::uint8_t* out) {
    const std::uint8_t baud[4] = {
        static_cast<std::uint8_t>(settings.baud >> 24), static_cast<std::uint8_t>(settings.baud >> 16),
        static_cast<std::uint8_t>(settings.baud >> 8), static_cast<std::uint8_t>(settings.baud)};
    std::size_t at = put_sub(kSetBaudRate, baud, 4, out);
    at += put_sub(kSetDataSize, &settings.size, 1, out + at);
    at += put_sub(kSetParity, &settings.parity, 1, out + at);
    at += put_sub(kSetStopSize, &settings.stop, 1, out + at);
    return at;
}

std::size_t encode_purge(std::uint8_t value, std::uint8_t* out) {
    return put_sub(kPurgeData, &value, 1, out);
}

}  // namespace vakor::net
