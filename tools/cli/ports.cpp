// SPDX-License-Identifier: MIT
#include "ports.hpp"

#include <nlohmann/json.hpp>

namespace vakor::cli {
namespace {

const char* kind_text(PortKind kind) {
    switch (kind) {
        case PortKind::Serial:
            return "serial";
        case PortKind::PseudoTerminal:
            return "pseudo-terminal";
        case PortKind::Missing:
            return "missing";
        case PortKind::Other:
            return "other";
        case PortKind::Network:
            return "network";
        case PortKind::MappedSerial:
            return "mapped-serial";
    }
    return "other";
}

}  // namespace

unsigned com_number(const std::string& name) {
    // The length limit allows one to three digits, so n stays below 1000 and cannot overflow. The
    // prefix match is case-sensitive: "com3" gives 0.
    if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0) return 0;
    unsigned n = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return n >= 1 && n <= 256 ? n : 0;
}

std::string library_path(const std::string& name, const char* com_dir) {
    // A slash is refused before either branch, so a name cannot reach into another directory. With
    // com_dir set, other names are accepted without the COM form; without it COM3 becomes
    // /dev/ttyS2.
    if (name.empty() || name.find('/') != std::string::npos) return "";
    if (com_dir != nullptr) return std::string(com_dir) + "/" + name;
    const unsigned n = com_number(name);
    return n != 0 ? "/dev/ttyS" + std::to_string(n - 1) : "";
}

std::string port_line(const PortEntry& e) {
    std::string names;
    for (const std::string& name : e.names) names += (names.empty() ? "" : ",") + name;
    std::string line = (names.empty() ? "-" : names) + "  " + (e.path.empty() ? "-" : e.path) + "  ";
    if (e.kind == PortKind::Network) {
        if (!e.mapping_problem.empty())
            return line + "network port, malformed in the mapping (" + e.mapping_problem +
                   "): every open fails with -1033";
        const std::string options = e.options.empty() ? "" : "; " + e.options;
        if (!e.baud) return line + "network port (RFC 2217" + options + ")";
        return line + "network port (raw TCP, " + std::to_string(*e.baud) + " " + e.frame + options + ")";
    }
    if (e.kind == PortKind::MappedSerial) {
        line += "mapped serial port, ";
        if (!e.mapping_problem.empty())
            return line + "malformed in the mapping (" + e.mapping_problem + "): every open fails with -1033";
        if (!e.target_present.value_or(false))
            return line + "target absent now (opens give -1033, transmits -1035)" +
                   (e.options.empty() ? "" : "  " + e.options);
        line += "target present";
        if (!e.driver.empty()) line += " (" + e.driver + (e.bus.empty() ? "" : ", " + e.bus) + ")";
        if (!e.description.empty()) line += "  \"" + e.description + "\"";
        if (!e.options.empty()) line += "  " + e.options;
        return line;
    }
    if (e.kind != PortKind::Serial) {
        line += e.kind == PortKind::Missing ? "missing (nothing at that path)" : kind_text(e.kind);
    } else {
        line += e.driver.empty() ? "serial" : e.driver;
        if (!e.bus.empty()) line += " (" + e.bus + ")";
    }
    if (e.usb) {
        line += "  usb " + e.usb->vendor_id + ":" + e.usb->product_id;
        if (!e.usb->manufacturer.empty()) line += " \"" + e.usb->manufacturer + "\"";
        if (!e.usb->product.empty()) line += " \"" + e.usb->product + "\"";
        line += e.usb->serial.empty() ? "  no serial number" : "  serial " + e.usb->serial;
        if (!e.usb->interface_number.empty()) line += "  interface " + e.usb->interface_number;
    }
    if (!e.description.empty()) line += "  \"" + e.description + "\"";
    if (!e.hardware_id.empty()) line += "  " + e.hardware_id;
    if (!e.by_id.empty()) line += "  " + e.by_id;
    if (!e.by_path.empty()) line += "  " + e.by_path;
    if (e.latency_timer_ms) line += "  latency timer " + std::to_string(*e.latency_timer_ms) + " ms";
    if (e.placeholder) line += "  placeholder (no UART found)";
    if (e.console) line += "  CONSOLE (never scanned)";
    if (!e.link_hint.empty()) line += "  no name; to make one: " + e.link_hint;
    return line;
}

std::string ports_json(const std::vector<PortEntry>& entries) {
    using Json = nlohmann::ordered_json;  // the fields in the order they are set
    const auto text_or_null = [](bool present, const std::string& text) {
        return present ? Json(text) : Json();
    };
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PortEntry& e = entries[i];
        Json port;
        port["names"] = e.names;
        port["path"] = e.path;
        port["kind"] = kind_text(e.kind);
        port["driver"] = e.driver;
        port["bus"] = e.bus;
        port["usb"] = nullptr;
        if (e.usb) {
            port["usb"] = {{"vendor_id", e.usb->vendor_id},
                           {"product_id", e.usb->product_id},
                           {"manufacturer", e.usb->manufacturer},
                           {"product", e.usb->product},
                           {"serial", e.usb->serial},
                           {"interface", e.usb->interface_number}};
        }
        port["by_id"] = e.by_id;
        port["by_path"] = e.by_path;
        port["latency_timer_ms"] = e.latency_timer_ms ? Json(*e.latency_timer_ms) : Json();
        port["console"] = e.console;
        port["placeholder"] = e.placeholder;
        port["link_hint"] = e.link_hint;
        port["description"] = e.description;
        port["hardware_id"] = e.hardware_id;
        const bool network = e.kind == PortKind::Network;
        port["url"] = text_or_null(network && !e.path.empty(), e.path);
        port["baud"] = e.baud ? Json(*e.baud) : Json();
        port["frame"] = text_or_null(e.baud.has_value(), e.frame);
        const bool mapped = network || e.kind == PortKind::MappedSerial;
        port["options"] = text_or_null(mapped && e.mapping_problem.empty(), e.options);
        port["mapping_problem"] = text_or_null(!e.mapping_problem.empty(), e.mapping_problem);
        port["target_present"] = e.target_present ? Json(*e.target_present) : Json();
        // One object per line. Text that is not UTF-8 (a USB descriptor, a Windows friendly
        // name in the ANSI code page) becomes U+FFFD, so that the output stays valid JSON.
        out += i == 0 ? "\n  " : ",\n  ";
        out += port.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return out + (entries.empty() ? "]\n" : "\n]\n");
}

}  // namespace vakor::cli
