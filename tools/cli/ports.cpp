#include "ports.hpp"

#include <cstdio>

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

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

unsigned com_number(const std::string& name) {
    if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0) return 0;
    unsigned n = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return n >= 1 && n <= 256 ? n : 0;
}

std::string library_path(const std::string& name, const char* com_dir) {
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
        if (!e.baud) return line + "network port (RFC 2217)";
        return line + "network port (raw TCP, " + std::to_string(*e.baud) + " " + e.frame + ")";
    }
    if (e.kind == PortKind::MappedSerial) {
        line += "mapped serial port, ";
        if (!e.mapping_problem.empty())
            return line + "malformed in the mapping (" + e.mapping_problem + "): every open fails with -1033";
        if (!e.target_present.value_or(false))
            return line + "target absent now (opens give -1033, transmits -1035)";
        line += "target present";
        if (!e.driver.empty()) line += " (" + e.driver + (e.bus.empty() ? "" : ", " + e.bus) + ")";
        if (!e.description.empty()) line += "  \"" + e.description + "\"";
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
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PortEntry& e = entries[i];
        out += i == 0 ? "\n  {" : ",\n  {";
        out += "\"names\": [";
        for (std::size_t n = 0; n < e.names.size(); ++n)
            out += (n == 0 ? "" : ", ") + json_string(e.names[n]);
        out += "], \"path\": " + json_string(e.path) + ", \"kind\": " + json_string(kind_text(e.kind));
        out += ", \"driver\": " + json_string(e.driver) + ", \"bus\": " + json_string(e.bus);
        if (e.usb) {
            out += ", \"usb\": {\"vendor_id\": " + json_string(e.usb->vendor_id) +
                   ", \"product_id\": " + json_string(e.usb->product_id) +
                   ", \"manufacturer\": " + json_string(e.usb->manufacturer) +
                   ", \"product\": " + json_string(e.usb->product) +
                   ", \"serial\": " + json_string(e.usb->serial) +
                   ", \"interface\": " + json_string(e.usb->interface_number) + "}";
        } else {
            out += ", \"usb\": null";
        }
        out += ", \"by_id\": " + json_string(e.by_id) + ", \"by_path\": " + json_string(e.by_path);
        out += ", \"latency_timer_ms\": " +
               (e.latency_timer_ms ? std::to_string(*e.latency_timer_ms) : std::string("null"));
        out += std::string(", \"console\": ") + (e.console ? "true" : "false");
        out += std::string(", \"placeholder\": ") + (e.placeholder ? "true" : "false");
        out += ", \"link_hint\": " + json_string(e.link_hint);
        out += ", \"description\": " + json_string(e.description) +
               ", \"hardware_id\": " + json_string(e.hardware_id);
        const bool network = e.kind == PortKind::Network;
        out += ", \"url\": " + (network && !e.path.empty() ? json_string(e.path) : std::string("null"));
        out += ", \"baud\": " + (e.baud ? std::to_string(*e.baud) : std::string("null"));
        out += ", \"frame\": " + (e.baud ? json_string(e.frame) : std::string("null"));
        out += ", \"mapping_problem\": " +
               (e.mapping_problem.empty() ? std::string("null") : json_string(e.mapping_problem));
        out += ", \"target_present\": " +
               (e.target_present ? std::string(*e.target_present ? "true" : "false") : std::string("null")) +
               "}";
    }
    return out + (entries.empty() ? "]\n" : "\n]\n");
}

}  // namespace vakor::cli
