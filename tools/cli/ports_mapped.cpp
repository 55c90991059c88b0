// SPDX-License-Identifier: MIT
// The port mapping's names in the port list, read with the library's own mapping reader
// (linked into the tool: the library's exports do not reach it), from the file the library
// would read: VAKOR_PORTS, else VakorDLL.ports beside the library this tool has loaded when it
// exists, else (not on Windows) /etc/vakordll/ports.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/stat.h>
#endif

#include "VakorDLL.h"
#include "common/port_name.hpp"
#include "options.hpp"
#include "platform/mapped/mapping.hpp"
#include "ports.hpp"

namespace vakor::cli {
namespace {

std::string url_text(const mapped::Mapping& m) {
    const std::string host(m.host);
    const bool literal_v6 = host.find(':') != std::string::npos;
    return std::string(m.scheme == mapped::Scheme::Rfc2217 ? "rfc2217://" : "tcp://") +
           (literal_v6 ? "[" + host + "]" : host) + ":" + std::to_string(m.port);
}

// The options as a line would give them: those that change something, in one order.
std::string options_text(const mapped::PortOptions& options) {
    std::string text;
    const auto add = [&text](const std::string& option) { text += (text.empty() ? "" : " ") + option; };
    if (options.reply_by_length) add("reply=length");
    if (options.gap_ms != 0) add("gap=" + std::to_string(options.gap_ms));
    const mapped::Rs485& rs485 = options.rs485;
    if (rs485.mode != mapped::Direction::None) {
        add(rs485.mode == mapped::Direction::Kernel ? "rs485=kernel" : "rs485=toggle");
        add(rs485.rts_on_send ? "rts-on-send=1" : "rts-on-send=0");
        if (rs485.delay_before_ms != 0) add("delay-before=" + std::to_string(rs485.delay_before_ms));
        if (rs485.delay_after_ms != 0) add("delay-after=" + std::to_string(rs485.delay_after_ms));
        if (rs485.rx_during_tx) add("rx-during-tx");
    }
    return text;
}

struct Reading {
    PortMapping* out;
    std::map<std::string, std::size_t> first_line;  // name -> the line that holds it
};

bool visit(void* context, const mapped::MappingLine& line) {
    auto* reading = static_cast<Reading*>(context);
    if (line.kind == mapped::LineKind::Blank) return true;
    const std::string name = line.name != nullptr ? std::string(line.name, line.name_length) : std::string();
    const auto taken = name.empty() ? reading->first_line.end() : reading->first_line.find(name);
    const bool first = !name.empty() && taken == reading->first_line.end();
    if (first) reading->first_line.emplace(name, line.number);
    const std::string wins = first ? "" : "line " + std::to_string(taken->second) + " for " + name + " wins";

    if (line.kind == mapped::LineKind::Malformed) {
        MappingProblem problem{
            line.number,
            name,
            first && is_valid_port_name(name.c_str()),
            line.problem,
        };
        if (!first && !name.empty()) problem.why += " (" + wins + " anyway)";
        reading->out->problems.push_back(problem);
        if (problem.blocks) {
            PortEntry entry;
            entry.names = {name};
            entry.kind =
                line.mapping.scheme == mapped::Scheme::Serial ? PortKind::MappedSerial : PortKind::Network;
            entry.mapping_problem = "line " + std::to_string(line.number) + ": " + line.problem;
            reading->out->ports.push_back(std::move(entry));
        }
        return true;
    }
    if (!first) {
        reading->out->problems.push_back(
            {line.number, name, false, "a second line for " + name + ": " + wins});
        return true;
    }
    PortEntry entry;
    entry.names = {name};
    if (line.mapping.scheme == mapped::Scheme::Serial) {
        entry.kind = PortKind::MappedSerial;
        entry.path = line.mapping.target;
        entry.options = options_text(line.mapping.options);
        reading->out->ports.push_back(std::move(entry));
        return true;
    }
    entry.kind = PortKind::Network;
    entry.path = url_text(line.mapping);
    entry.options = options_text(line.mapping.options);
    if (line.mapping.scheme == mapped::Scheme::RawTcp) {
        entry.baud = line.mapping.baud;
        entry.frame = frame_text({line.mapping.size, line.mapping.parity, line.mapping.stop});
    }
    reading->out->ports.push_back(std::move(entry));
    return true;
}

// Which file the reader takes, in words (the reader itself says only what it found).
std::string mapping_place(const void* library) {
    const char* named = std::getenv("VAKOR_PORTS");
    if (named != nullptr && named[0] != '\0') return std::string("VAKOR_PORTS (") + named + ")";
#ifdef _WIN32
    (void)library;
    return "VakorDLL.ports beside the library";
#else
    Dl_info info{};
    if (dladdr(library, &info) != 0 && info.dli_fname != nullptr) {
        std::string beside(info.dli_fname);
        const std::size_t slash = beside.rfind('/');
        beside =
            (slash == std::string::npos ? std::string() : beside.substr(0, slash + 1)) + "VakorDLL.ports";
        struct stat there {};
        // "Not there" as the reader decides it: ENOENT (a link to nothing too) or ENOTDIR.
        if (stat(beside.c_str(), &there) == 0 || (errno != ENOENT && errno != ENOTDIR))
            return "VakorDLL.ports beside the library";
    }
    return "/etc/vakordll/ports";
#endif
}

}  // namespace

PortMapping read_port_mapping() {
    PortMapping mapping;
    // The library's own function names its module: the file beside it is the one its
    // opens read (where the library is linked into the tool, beside the tool).
    const auto* library = reinterpret_cast<const void*>(&Vakor_OpenSerialPort);
    mapping.where = mapping_place(library);
    Reading reading{&mapping, {}};
    switch (mapped::scan_mapping(visit, &reading, library)) {
        case mapped::ScanResult::NoFile:
            mapping.state = PortMapping::State::NoFile;
            break;
        case mapped::ScanResult::Unreadable:
            mapping.state = PortMapping::State::Unreadable;
            break;
        case mapped::ScanResult::Read:
            mapping.state = PortMapping::State::Read;
            break;
    }
    return mapping;
}

void add_mapped_ports(const PortMapping& mapping, std::vector<PortEntry>& entries) {
    // A serial target is looked up first, among the devices as the system lists them.
    std::vector<PortEntry> ports = mapping.ports;
    for (PortEntry& port : ports) {
        if (port.kind != PortKind::MappedSerial || !port.mapping_problem.empty()) continue;
        bool present = false;
        const std::string device = serial_target_device(port.path, &present, &port.driver);
        const auto found = std::find_if(entries.begin(), entries.end(), [&](const PortEntry& e) {
            return !device.empty() &&
                   (e.path == device || std::find(e.names.begin(), e.names.end(), device) != e.names.end());
        });
        port.target_present = present || found != entries.end();
        if (found != entries.end()) {
            if (!found->driver.empty()) port.driver = found->driver;
            port.bus = found->bus;
            port.description = found->description;
        }
    }
    for (const PortEntry& mapped : ports) {
        for (PortEntry& e : entries)
            e.names.erase(std::remove(e.names.begin(), e.names.end(), mapped.names.front()), e.names.end());
        entries.push_back(mapped);
    }
}

}  // namespace vakor::cli
