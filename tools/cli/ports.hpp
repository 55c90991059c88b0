// SPDX-License-Identifier: MIT
// The machine's serial ports as `vakor ports` lists them and `vakor scan` takes them: every
// name the library can open, and every serial device, found without opening any port (an
// open toggles DTR and RTS, which resets some devices).
//
// The list is put together from sources, each adding entries or names to the entries
// already there: on Linux the serial devices in sysfs, then the names that open them (the
// links in VAKOR_COM_DIR, or COMn for /dev/ttyS<n-1> when it is unset); on Windows the
// ports in the registry with what SetupAPI knows of them. Another source (ports behind a
// network device server, say) is one more function in that list (ports_posix.cpp,
// ports_win32.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vakor::cli {

enum class PortKind {
    Serial,          // a serial device the system knows (sysfs on Linux, the registry on Windows)
    PseudoTerminal,  // a name that leads to a pseudo-terminal (a simulated device, say)
    Missing,         // a name whose target does not exist
    Other,           // a name that leads to something that is no serial device
    Network,         // a name the port mapping leads to a network device server
    MappedSerial,    // a name the port mapping leads to a serial device (serial:TARGET)
};

struct UsbDetails {
    std::string vendor_id;   // four hex digits, as sysfs gives them
    std::string product_id;  // four hex digits
    std::string manufacturer;
    std::string product;
    std::string serial;
    std::string interface_number;  // two hex digits: which port of a multi-port adapter
};

struct PortEntry {
    std::vector<std::string> names;  // the names the library opens it under (COM3, ...)
    std::string path;                // the device path, or where a name leads
    PortKind kind = PortKind::Serial;
    std::string device_number;  // "major:minor" on Linux, for matching; not shown
    std::string driver;         // ftdi_sio, cdc_acm, serial (8250 on pnp or pci), serial8250, ...
    std::string bus;            // usb-serial, usb, pnp, pci, platform, ...
    std::optional<UsbDetails> usb;
    std::string by_id;    // /dev/serial/by-id/... (stable while the adapter has a serial number)
    std::string by_path;  // /dev/serial/by-path/... (stable while it stays in its USB socket)
    std::optional<unsigned> latency_timer_ms;  // ftdi_sio: added to every reply
    bool console = false;                      // the system console: never scanned
    bool placeholder = false;                  // a UART slot with no UART behind it
    std::string link_hint;                     // for a device no name opens: the ln -s line that names it
    std::string description;                   // Windows: SetupAPI's friendly name
    std::string hardware_id;                   // Windows: SetupAPI's first hardware id
    // A network port (path is its URL): the line settings of a tcp:// line (9600 8N1 unless
    // the line gives others), and for a name whose first mapping line is malformed, why
    // (every open of the name fails).
    std::optional<std::uint32_t> baud;
    std::string frame;
    std::string mapping_problem;
    // A mapped serial port (path is its target): whether the target is there now (driver and
    // bus then say what it is, as the listing knows it).
    std::optional<bool> target_present;
    std::string options;  // the mapping line's options as the library reads them ("reply=length gap=20")
};

struct PortQuery {
    std::optional<std::string> com_dir;  // VAKOR_COM_DIR, or --com-dir
    std::string sysfs = "/sys";          // roots, for tests on a made-up tree
    std::string dev = "/dev";
    bool all = false;  // placeholder slots too
    // Where UUCP lock files (LCK..ttyUSB0) are looked for.
    std::vector<std::string> lock_dirs = {"/var/lock", "/run/lock"};
};

// Every port of the machine, sorted: named ones by their first name, then the rest by path.
// Placeholder slots only with query.all.
std::vector<PortEntry> list_ports(const PortQuery& query);

// Why `vakor scan` must not try a port (the console, a port another process holds or has
// locked, ...), or nothing when it may.
std::optional<std::string> scan_refusal(const PortEntry& entry, const PortQuery& query);
// What the refusal check cannot see for this user (POSIX: other users' processes, when not
// root), or empty.
std::string scan_blind_spot();

// The device path the library opens for NAME on a POSIX system (with VAKOR_COM_DIR given,
// DIR/NAME; else COMn as /dev/ttyS<n-1>), empty for a name it does not resolve.
std::string library_path(const std::string& name, const char* com_dir);

// The number of a port name the library accepts (COM1 to COM256), 0 for any other name.
unsigned com_number(const std::string& name);

// The port mapping as the library reads it at each open (the library's own reader): the
// file VAKOR_PORTS names, else VakorDLL.ports beside the library this tool loads when that
// exists, else (not on Windows) /etc/vakordll/ports.
struct MappingProblem {
    std::size_t line = 0;  // 1 for the first line
    std::string name;      // the line's first word (empty for none)
    bool blocks = false;   // this line makes every open of `name` fail (-1033)
    std::string why;
};
struct PortMapping {
    enum class State { NoFile, Read, Unreadable } state = State::NoFile;
    std::string where;                     // which file, in words
    std::vector<PortEntry> ports;          // each name's first line, in the file's order
    std::vector<MappingProblem> problems;  // malformed lines, and later lines for a name taken
};
PortMapping read_port_mapping();

// Adds the mapped names to a listing. A mapped name opens the mapped port, so a serial
// entry of the same name loses it. A mapped serial port's target is looked up in the
// listing: whether it is there now, and its driver.
void add_mapped_ports(const PortMapping& mapping, std::vector<PortEntry>& entries);

// How the listing names a serial target's device now: on Linux the path with its links
// resolved, *present whether a device is there, and *driver what it is (its driver in
// sysfs, or pseudo-terminal); on Windows the COM name itself (a name of the listing) and
// *present false (the listing decides).
std::string serial_target_device(const std::string& target, bool* present, std::string* driver);

// One line per entry for people, and a JSON array for scripts.
std::string port_line(const PortEntry& entry);
std::string ports_json(const std::vector<PortEntry>& entries);

}  // namespace vakor::cli
