// SPDX-License-Identifier: MIT
// The Telnet side of a network port: option negotiation (RFC 1143's rules, so that no
// sequence from the server can start a loop), the COM-PORT-OPTION of RFC 2217, and 0xFF
// doubling. A small state machine that keeps its state across reads and never writes
// outside the buffers it is given; it allocates nothing and does no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vakor::net {

inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;

inline constexpr std::uint8_t kOptionBinary = 0;
inline constexpr std::uint8_t kOptionEcho = 1;
inline constexpr std::uint8_t kOptionSga = 3;
inline constexpr std::uint8_t kOptionComPort = 44;

// COM-PORT-OPTION commands, as the client sends them; the server answers with 100 more.
inline constexpr std::uint8_t kSetBaudRate = 1;
inline constexpr std::uint8_t kSetDataSize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopSize = 4;
inline constexpr std::uint8_t kPurgeData = 12;
inline constexpr std::uint8_t kServerOffset = 100;
inline constexpr std::uint8_t kPurgeReceiveBuffer = 1;  // the server's buffer of data from the device

inline constexpr std::size_t kMaxSubnegotiation = 64;  // longer ones are skipped to their end

// The four line settings as RFC 2217 codes them (parity 1 none .. 5 space; stop size 1
// one, 2 two, 3 one and a half).
struct ComPortSettings {
    std::uint32_t baud = 0;
    std::uint8_t size = 0;
    std::uint8_t parity = 0;
    std::uint8_t stop = 0;
    bool operator==(const ComPortSettings&) const = default;
};

// What the server answered to the COM-PORT-OPTION commands since clear_answers().
struct ComPortAnswers {
    ComPortSettings settings{};
    bool baud = false, size = false, parity = false, stop = false;  // which answers came
    bool purge = false;                                             // PURGE-DATA answered
    bool all_settings() const { return baud && size && parity && stop; }
};

class Telnet {
public:
    // The one side of an option, as RFC 1143 keeps it (no queue: this client never asks
    // for an option while an answer about it is outstanding).
    enum class Side : std::uint8_t { No, Yes, WantNo, WantYes };

    // Starts a connection: the requests this client opens with (WILL BINARY, DO BINARY,
    // WILL COM-PORT-OPTION) appended to out, which must hold 9 bytes. Returns their length.
    std::size_t start(std::uint8_t* out);

    // Where feed() puts what it makes of the bytes received.
    struct Output {
        std::uint8_t* data;  // data bytes, undoubled
        std::size_t data_capacity;
        std::size_t data_length;
        std::uint8_t* reply;  // replies to the server's requests, to be sent as they stand
        std::size_t reply_capacity;
        std::size_t reply_length;
    };
    // Reads received bytes and returns how many it took: all of them, unless the data or
    // the reply buffer filled first (a reply is at most as long as the request it answers,
    // so replies of 3 bytes always fit in a reply buffer as long as the input given).
    std::size_t feed(const std::uint8_t* in, std::size_t count, Output& out);

    // BINARY agreed both ways and the COM-PORT-OPTION on this client's side.
    bool negotiated() const;
    // The server has refused something this client needs: negotiation cannot finish.
    bool refused() const { return refused_; }

    const ComPortAnswers& answers() const { return answers_; }
    void clear_answers() { answers_ = ComPortAnswers{}; }
    // While set, data bytes are dropped until the answer to PURGE-DATA has come.
    void drop_data_until_purged() { dropping_ = true; }
    void stop_dropping() { dropping_ = false; }
    bool dropping() const { return dropping_; }

    Side us(std::uint8_t option) const;
    Side him(std::uint8_t option) const;

private:
    enum class State : std::uint8_t { Data, Iac, Verb, Sub, SubIac };
    struct OptionState {
        Side us = Side::No;
        Side him = Side::No;
    };
    OptionState* find(std::uint8_t option);
    const OptionState* find(std::uint8_t option) const;
    void negotiate(std::uint8_t verb, std::uint8_t option, Output& out);
    void subnegotiation_end();

    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    OptionState binary_{}, echo_{}, sga_{}, com_port_{};
    std::uint8_t sub_[kMaxSubnegotiation] = {};
    std::size_t sub_length_ = 0;
    bool sub_overflow_ = false;
    bool refused_ = false;
    bool dropping_ = false;
    ComPortAnswers answers_{};
};

// Appends data with every 0xFF doubled, never splitting a pair: takes input until out is
// full. *consumed is how many input bytes went; returns the bytes written to out.
std::size_t encode_data(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::size_t capacity,
                        std::size_t* consumed);

// The four SETs of a line setting, one after the other: IAC SB 44 code value IAC SE each,
// 0xFF doubled in the values. out must hold kSetsCapacity bytes; returns the length.
inline constexpr std::size_t kSetsCapacity = 4 * 6 + 2 * (4 + 1 + 1 + 1);  // every value byte doubled
std::size_t encode_settings(const ComPortSettings& settings, std::uint8_t* out);
// PURGE-DATA with the given value; out must hold 7 bytes.
std::size_t encode_purge(std::uint8_t value, std::uint8_t* out);

}  // namespace vakor::net
