// SPDX-License-Identifier: MIT
// The port mapping: which port names are the library's own ports, and where they lead: to
// a network device server, or to a local serial device that the port follows when its
// adapter goes away and comes back.
//
// A text file of lines `NAME URL [BAUD FRAME] [OPTION...]` or `NAME serial:TARGET
// [OPTION...]`, fields separated by spaces or tabs, `#` to the end of a line a comment, LF
// or CR LF line ends, an optional UTF-8 byte-order mark:
//
//     COM5 rfc2217://192.0.2.7:4001
//     COM6 tcp://[2001:db8::7]:4002 9600 8N1 reply=length
//     COM7 rfc2217://door-2:4001 gap=150
//     COM3 serial:/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0   (Linux)
//     COM3 serial:COM12 reply=length                                             (Windows)
//
// A serial TARGET is an absolute path on Linux (opened, and so resolved, at each open and
// reopen: a by-id link follows the adapter) and a device name without a path separator on
// Windows (opened as \\.\TARGET, never looked up in the mapping again: `COM3 serial:COM3`
// opens the device COM3). A serial line takes no BAUD FRAME: the open's settings apply.
//
// The options, last on a line of any kind, each at most once: `reply=length` (a
// pass-through's receive ends as soon as it holds a whole reply by the reply's own length
// field) and `gap=MS`, 1 to 10000 (the quiet time that ends every receive on the port, in
// place of the 50 ms interval the library sets). On a serial line only, RS-485 direction
// control: `rs485=kernel` (the driver's own RS-485 mode) or `rs485=toggle` (the library
// raises RTS before each write and drops it once the transmitter is empty), with
// `rts-on-send=1|0` (the RTS level while sending, 1 unless given), `delay-before=MS` and
// `delay-after=MS` (0 to 100: RTS set that long before the first bit, kept that long after
// the last), and for kernel mode `rx-during-tx` (the receiver stays on while sending):
//
//     COM4 serial:/dev/ttyAMA0 rs485=kernel delay-before=5 delay-after=10
//     COM4 serial:COM4 rs485=toggle                                    (Windows)
//
// The file redirects door commands, so it is read strictly: through one fixed buffer, a
// line over 255 bytes malformed, every field checked. The first line for a name wins, a
// malformed one included (its first word is its name): that name cannot be opened, and
// the other lines still work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.hpp"

namespace vakor::mapped {

inline constexpr std::size_t kMaxMappingLine = 255;  // bytes, without the line end
inline constexpr std::size_t kMaxHost = 253;         // a DNS name's longest text form

enum class Scheme : std::uint8_t { Rfc2217, RawTcp, Serial };

inline constexpr std::uint32_t kMinGapMs = 1;
inline constexpr std::uint32_t kMaxGapMs = 10000;

inline constexpr std::uint32_t kMaxDirectionDelayMs = 100;

// RS-485 direction control on a serial line: who switches the transceiver between sending
// and receiving.
enum class Direction : std::uint8_t {
    None,    // nobody (RS-232, or a converter that switches by itself)
    Kernel,  // rs485=kernel: the driver's own RS-485 mode (Linux: TIOCSRS485)
    Toggle,  // rs485=toggle: the library switches RTS around each write
};
struct Rs485 {
    Direction mode = Direction::None;
    bool rts_on_send = true;          // rts-on-send=1|0: RTS set (1) or clear (0) while sending
    std::uint8_t delay_before_ms = 0;  // delay-before=MS
    std::uint8_t delay_after_ms = 0;   // delay-after=MS
    bool rx_during_tx = false;         // rx-during-tx (kernel mode)
};

// The options of a mapping line: how the port's receives end, and for a serial line how its
// RS-485 transceiver is switched.
struct PortOptions {
    bool reply_by_length = false;  // reply=length
    std::uint16_t gap_ms = 0;      // gap=MS; 0: the interval the port's timeouts give
    Rs485 rs485{};
};

// The timeouts a read on a port with these options runs by: those given, with gap=MS in
// place of a read interval (the 50 ms the library sets). No interval (0) and MAXDWORD's
// special meanings stay as they are; so do the totals.
constexpr sys::COMMTIMEOUTS with_gap(const PortOptions& options, sys::COMMTIMEOUTS timeouts) {
    const sys::DWORD interval = timeouts.ReadIntervalTimeout;
    if (options.gap_ms != 0 && interval != 0 && interval != 0xFFFFFFFFu) {  // MAXDWORD
        timeouts.ReadIntervalTimeout = options.gap_ms;
    }
    return timeouts;
}

// Where a mapped name leads. The line settings are those of a raw TCP line (9600 8N1
// unless the line gives BAUD FRAME); an RFC 2217 port and a serial port take their
// settings from the open.
struct Mapping {
    Scheme scheme = Scheme::Rfc2217;
    char host[kMaxHost + 1] = {};           // an IPv6 literal without its brackets
    char target[kMaxMappingLine + 1] = {};  // serial: the device path (Linux) or name (Windows)
    std::uint16_t port = 0;
    sys::DWORD baud = 9600;
    sys::BYTE size = 8;
    sys::BYTE parity = 0;  // NOPARITY
    sys::BYTE stop = 0;    // ONESTOPBIT
    PortOptions options{};
};

enum class LineKind : std::uint8_t { Blank, Entry, Malformed };

// One line of the file, as read. name points into the text given (or, for a line too
// long to keep, into the reader's buffer), valid until the next line.
struct MappingLine {
    LineKind kind = LineKind::Blank;
    std::size_t number = 0;  // 1 for the first line
    const char* name = nullptr;
    std::size_t name_length = 0;
    const char* problem = nullptr;  // for a malformed line: what is wrong, in words
    Mapping mapping{};              // for an entry
};

// Parses one line without its line end (a trailing CR is dropped here).
MappingLine parse_mapping_line(const char* text, std::size_t length);

enum class ScanResult : std::uint8_t { NoFile, Read, Unreadable };

// Reads the mapping file line by line and calls visit for each line; visit returns false
// to stop. NoFile: there is no mapping; Unreadable: the file is there (or VAKOR_PORTS
// names it) and cannot be read to its end. module: whose directory holds the file when
// VAKOR_PORTS is unset (open_mapping_file in mapping_file.hpp).
using MappingVisitor = bool (*)(void* context, const MappingLine& line);
// path, capacity: as open_mapping_file gives them.
ScanResult scan_mapping(MappingVisitor visit, void* context, const void* module = nullptr, char* path = nullptr,
                        std::size_t capacity = 0);

// The same over text in memory (the reader's line rules, for tests and tools).
void scan_mapping_text(const char* text, std::size_t length, MappingVisitor visit, void* context);

enum class Lookup : std::uint8_t {
    NotMapped,   // no mapping file, or no line for the name: the port is a serial port
    Mapped,      // *out says where the name leads
    Malformed,   // the name's first line is malformed: the open fails
    Unreadable,  // the mapping cannot be read: every open fails
};
// Where a lookup's answer came from, for the reason of a failed open: the file, and the
// number and problem of the name's line.
struct MappingSource {
    char file[128] = {};
    std::size_t line = 0;
    const char* problem = nullptr;  // a malformed line's, in words
};
Lookup find_mapping(const char* name, Mapping* out, MappingSource* source = nullptr);

}  // namespace vakor::mapped
