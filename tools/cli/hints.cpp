// SPDX-License-Identifier: MIT
#include "hints.hpp"

#include <cstdio>

#include "VakorDLL.h"
#include "platform/mapped/mapping.hpp"
#include "reasons.hpp"

namespace vakor::cli {
namespace {

// Turns a failure code into advice that depends on where the port's name leads. note_port records
// the name, and port_advice looks it up with find_mapped_name, then picks a text for a malformed,
// serial or network line. The lookup scans the mapping with visit as its callback and a Search as
// the context that carries the name in and the match out. When port_advice returns nullopt, the
// caller keeps its own advice.
struct Search {
    std::string name;
    std::optional<MappedName> found;
};

std::string url_of(const mapped::Mapping& m) {
    // A serial line has no host or port to show. port_advice cuts this prefix off again with
    // substr(7), so the two must change together: "serial:/dev/ttyUSB0" becomes "/dev/ttyUSB0".
    if (m.scheme == mapped::Scheme::Serial) return std::string("serial:") + m.target;
    const std::string host(m.host);
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(m.scheme == mapped::Scheme::Rfc2217 ? "rfc2217://" : "tcp://") + (v6 ? "[" + host + "]" : host) +
           ":" + std::to_string(m.port);
}

// Returning true lets the scan go on to the next line. The context must point to a Search, since
// the cast is unchecked.
bool visit(void* context, const mapped::MappingLine& line) {
    auto* search = static_cast<Search*>(context);
    // The null test has to come first, because the string is built from the pointer and its
    // length. The comparison is exact, so case counts.
    if (line.kind == mapped::LineKind::Blank || line.name == nullptr ||
        std::string(line.name, line.name_length) != search->name)
        return true;
    MappedName found;
    found.line = line.number;
    // A named line that is not a sound entry is still recorded, with an empty url. Its problem
    // text must not be empty, as port_advice recognises a malformed line by that alone; hence the
    // "malformed" fallback.
    if (line.kind == mapped::LineKind::Entry) {
        found.url = url_of(line.mapping);
        found.serial = line.mapping.scheme == mapped::Scheme::Serial;
        found.rs485 = line.mapping.options.rs485.mode != mapped::Direction::None;
    } else {
        found.problem = line.problem != nullptr ? line.problem : "malformed";
    }
    search->found = found;
    return false;  // the first line for a name wins, as in the library
}

std::string g_port;  // the port the command works on

// Needs a result of find_mapped_name: visit fills in the line number but leaves the file empty.
std::string where(const MappedName& m) {
    return "line " + std::to_string(m.line) + " of " + m.file;
}

}  // namespace

std::optional<MappedName> find_mapped_name(const std::string& name) {
    if (name.empty()) return std::nullopt;
    Search search{name, std::nullopt};
    char file[512] = {};
    // The library's own function names its module: the mapping beside it is the one it reads.
    const auto* library = reinterpret_cast<const void*>(&Vakor_OpenSerialPort);
    // The scan fills both search, through visit, and file, with the path of the mapping. A match
    // counts only if the scan also reports Read.
    const mapped::ScanResult result = mapped::scan_mapping(visit, &search, library, file, sizeof file);
    if (result != mapped::ScanResult::Read || !search.found) return std::nullopt;
    search.found->file = file;
    return search.found;
}

void note_port(const std::string& name) {
    g_port = name;
}

std::optional<std::string> port_advice(std::int32_t code, Operation operation) {
    // A port noted by the command wins over the last open in the trace. If both are empty, the
    // lookup finds nothing and the advice for unmapped names applies.
    const std::string name = !g_port.empty() ? g_port : last_open_name();
    if (const std::optional<MappedName> mapped = find_mapped_name(name)) {
        // Must be tested before the serial flag: a malformed line has serial false and no url, and
        // would otherwise be described as a device server without an address.
        if (!mapped->problem.empty())
            return "fix " + where(*mapped) + " (" + mapped->problem + "); 'vakor ports --check' lists each faulty line";
        if (mapped->serial) {
            // A local adapter behind the name: the device, not a server.
            const std::string target = mapped->url.substr(7) + " (" + name + ", " + where(*mapped) + ")";
            // Each path out of this switch returns, so a serial line reaches neither the server
            // texts nor the Windows text below.
            switch (code) {
                case VAKOR_E_PORT_UNAVAILABLE:
                    return "check that " + target +
                           " is there (the adapter plugged in; 'vakor ports' says what it is now) and that no "
                           "other program holds it";
                case VAKOR_E_SEND:
                case VAKOR_E_PURGE_TX:
                case VAKOR_E_PURGE_RX:
                case 1167:  // ERROR_DEVICE_NOT_CONNECTED
                    return "the adapter " + target +
                           " went away: plug it in again; the next transmit opens it again on the same handle";
                // Only an open on a line with rs485= gets its own text. The same code from another
                // operation, or on a line without rs485=, keeps the table's advice.
                case VAKOR_E_INVALID_PARAMETER:
                    // The reason says which: no RS-485 mode, no RTS to switch, not as asked.
                    if (operation == Operation::Open && mapped->rs485)
                        return "the line asks for RS-485 direction control (rs485=) that the driver of " + target +
                               " cannot give: a USB or Ethernet RS-485 converter switches by itself (remove "
                               "rs485=), a board's UART without the driver's RS-485 mode takes rs485=toggle "
                               "(docs/rs485.md)";
                    return std::nullopt;
                default:
                    return std::nullopt;  // the table's advice (the wiring, the settings) fits a serial line
            }
        }
        const std::string server = "the device server at " + mapped->url + " (" + name + ", " + where(*mapped) + ")";
        switch (code) {
            case VAKOR_E_PORT_UNAVAILABLE:
                return "check that " + server +
                       " runs and serves no other client, and that the line's address is right; 'vakor ports "
                       "--check' checks the mapping";
            case VAKOR_E_INVALID_PARAMETER:
            case VAKOR_E_SETTINGS:
                return mapped->url.rfind("tcp://", 0) == 0
                           ? "a tcp:// port runs at the settings of its mapping line: give --baud and --frame as " +
                                 where(*mapped) + " has them (or change the line and the server's settings)"
                           : "choose a baud rate and frame that " + server + " and its serial port take";
            case VAKOR_E_SEND:
            case VAKOR_E_PURGE_TX:
            case VAKOR_E_PURGE_RX:
            case 1167:  // ERROR_DEVICE_NOT_CONNECTED
                return "the connection to " + server +
                       " was lost: check that the server runs and the network between; the next transmit "
                       "connects again";
            case VAKOR_E_NO_REPLY:
            case VAKOR_E_TIMEOUT:
                return "nothing came back through " + server +
                       ": check that the connection holds, that the server's serial side reaches the device "
                       "at its settings, then raise --timeout for a slow device";
            // Returns rather than breaks, so that a mapped name is not given the COM number advice
            // below.
            default:
                return std::nullopt;
        }
    }
#if defined(_WIN32)
    // Reached only for a name without a mapping line. Failures of other operations, and other
    // codes, fall through to nullopt.
    if (code == VAKOR_E_PORT_UNAVAILABLE && operation == Operation::Open) {
        return "check the COM number in Device Manager (Ports (COM & LPT)) or with 'vakor ports', and close the "
               "program that holds the port (every open on Windows is exclusive); a port behind a network "
               "device server needs its line in VakorDLL.ports beside VakorDLL.dll";
    }
#else
    (void)operation;
#endif
    return std::nullopt;
}

// True for a malformed line as well as a sound one, so callers then skip their own checks of a
// local device.
bool explain_mapped(const std::string& name) {
    // The advice already names the mapping line, the server and the check.
    return find_mapped_name(name).has_value();
}

}  // namespace vakor::cli
