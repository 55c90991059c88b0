// SPDX-License-Identifier: MIT
// "What to do" that fits the port and the system: for a name the port mapping leads to a
// device server, the server and the mapping line (never /dev/ttyS or the dialout group); on
// Windows, Windows' own terms (the COM number, Device Manager, VakorDLL.ports beside the DLL);
// after a lost line or no reply on a network port, the connection rather than the wiring.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "interface/result_codes.hpp"

namespace vakor::cli {

// Where a name's mapping line is, when the mapping holds one for it.
struct MappedName {
    std::string file;     // the mapping file
    std::size_t line = 0;
    std::string url;      // where it leads ("" for a malformed line): rfc2217://, tcp://, serial:
    bool serial = false;  // a serial: line (a local adapter the library reopens), not a server
    bool rs485 = false;   // a serial: line with RS-485 direction control (rs485=)
    std::string problem;  // a malformed line's problem ("" for a sound one)
};
std::optional<MappedName> find_mapped_name(const std::string& name);

// The port the command works on (the last one opened, else the trace's last open).
void note_port(const std::string& name);

// The advice for a failure on the port the tool last opened, where the table's does not fit
// it; nullopt: the table's advice stands.
std::optional<std::string> port_advice(std::int32_t code, Operation operation);

// After a failed open: true for a mapped name, whose advice (port_advice) names its mapping
// line, the server and the check, so that nothing is said of a device of that name.
bool explain_mapped(const std::string& name);

}  // namespace vakor::cli
