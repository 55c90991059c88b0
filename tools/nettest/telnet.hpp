// SPDX-License-Identifier: MIT
// Telnet and COM-PORT-OPTION bytes as the test tools see them: a decoder that keeps its
// state across chunks and turns a stream into events (data bytes, option commands,
// sub-negotiations), the names of the codes for logs, and the encoding helpers.
//
// This is the tools' own reading of the wire, used to log and to check what the library
// sends; it shares no code with the library, so that one cannot hide a fault of the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vakor::nettest {

using Bytes = std::vector<std::uint8_t>;

namespace telnet {
inline constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
// ECHO_OPTION, not ECHO: <termios.h> makes ECHO a macro.
inline constexpr std::uint8_t BINARY = 0, ECHO_OPTION = 1, SGA = 3, COM_PORT = 44;
// COM-PORT-OPTION codes sent by a client; a server answers with the code + 100.
inline constexpr std::uint8_t SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4,
                              SET_CONTROL = 5, NOTIFY_LINESTATE = 6, NOTIFY_MODEMSTATE = 7,
                              FLOWCONTROL_SUSPEND = 8, FLOWCONTROL_RESUME = 9, SET_LINESTATE_MASK = 10,
                              SET_MODEMSTATE_MASK = 11, PURGE_DATA = 12;
inline constexpr std::uint8_t SERVER_OFFSET = 100;
}  // namespace telnet

// One thing found in the stream.
struct Event {
    enum class Kind {
        Data,         // `bytes`: data bytes, an IAC IAC already made one 0xFF
        Negotiation,  // `command` (WILL, WONT, DO, DONT) about `option`
        Command,      // another two-byte command: IAC `command` (NOP, AYT, ...)
        Sub,          // IAC SB `option` `bytes` IAC SE, the value undoubled
        SubOverflow,  // a sub-negotiation longer than the decoder keeps: `bytes` holds the start
    };
    Kind kind = Kind::Data;
    std::uint8_t command = 0;
    std::uint8_t option = 0;
    Bytes bytes;

    bool operator==(const Event&) const = default;
};

// A streaming decoder: feed chunks in the order they came; a sequence cut between two chunks
// is finished by the next one. With telnet off, every byte is data.
class Decoder {
public:
    explicit Decoder(bool telnet = true, std::size_t max_sub = 4096) : telnet_(telnet), max_sub_(max_sub) {}

    // Appends the events the chunk completes. Consecutive data bytes make one Data event.
    void feed(const std::uint8_t* bytes, std::size_t n, std::vector<Event>& out);
    std::vector<Event> feed(const Bytes& bytes);
    // Feeds one byte; true when it was (or completed) a data byte, which goes to *data.
    bool feed_byte(std::uint8_t byte, std::vector<Event>& out, std::uint8_t* data);

    bool in_sequence() const { return state_ != State::Data; }  // a sequence is open at the end
    bool telnet() const { return telnet_; }

private:
    enum class State { Data, Iac, Verb, SbOption, Sb, SbIac };
    bool telnet_;
    std::size_t max_sub_;
    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    Event sub_;
    bool overflowed_ = false;
};

// "WILL", "SB", ...; "BINARY", "COM-PORT-OPTION", ...; "SET-BAUDRATE", "SERVER SET-BAUDRATE" ...
std::string command_name(std::uint8_t command);
std::string option_name(std::uint8_t option);
std::string com_port_name(std::uint8_t code);
// A readable line for an event: "IAC WILL BINARY", "SB COM-PORT-OPTION SET-BAUDRATE 9600",
// "data (3) 01 02 FF".
std::string describe(const Event& event);
std::string hex(const std::uint8_t* bytes, std::size_t n);
std::string hex(const Bytes& bytes);

// Encoding: data with 0xFF doubled; IAC verb option; IAC SB option value IAC SE (value doubled).
Bytes escape(const Bytes& data);
Bytes negotiation(std::uint8_t verb, std::uint8_t option);
Bytes sub(std::uint8_t option, const Bytes& value);
// A COM-PORT-OPTION sub-negotiation: code then value; a 32-bit value big-endian.
Bytes com_port(std::uint8_t code, const Bytes& value);
Bytes be32(std::uint32_t value);
std::uint32_t read_be32(const Bytes& bytes, std::size_t at);

}  // namespace vakor::nettest
