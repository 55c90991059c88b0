// SPDX-License-Identifier: MIT
// vakor scan: for a device whose port and line settings are unknown, the pass-through on
// each port at each rate and frame; prints the combinations that answer with a valid packet.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "VakorDLL.h"
#include "hex.hpp"
#include "host.hpp"
#include "ports.hpp"
#include "tool.hpp"

namespace vakor::cli {
namespace {

// The rates and frames tried when none are given: the library's default first, then the
// rates access-control devices commonly use, and the frames most of them take.
constexpr std::string_view kDefaultBauds = "9600,19200,38400,57600,115200,4800,2400,1200";
// With the default lists that makes 8 rates times 4 frames, 32 tries on a port.
constexpr std::string_view kDefaultFrames = "8N1,8E1,8O1,8N2";
// After each try, so that the tail of an answer at a wrong rate is over before the next
// try purges the line and sends.
constexpr unsigned kPauseMs = 100;

// Written from the interrupt handler and read by the scan loops, hence volatile sig_atomic_t.
// Nothing sets it back to 0, so one interrupt ends the whole run.
volatile std::sig_atomic_t g_stop = 0;
void on_stop() {
    g_stop = 1;
}

// Empty items are kept: "9600,,19200" gives three items, a trailing comma adds an empty one, and
// empty text gives a single empty item. They reach the number and frame parsers as they are.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        // For the last item find gives npos, which min turns into the text's size; start then
        // becomes size + 1 and the loop ends.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

// The time a reply of the longest length (255 bytes) takes on the wire, in ms, rounded up.
std::uint32_t longest_reply_ms(std::uint32_t baud, const Frame& f) {
    // Counted in half bits so that 1.5 stop bits (code 1) stay a whole number. 8N1 is 2 * (1 + 8)
    // + 2 = 20 half bits, 8E1 is 22.
    const std::uint64_t half_bits =
        2u * (1u + f.data_bits + (f.parity != 0 ? 1u : 0u)) + (f.stop_bits == 0   ? 2u
                                                               : f.stop_bits == 1 ? 3u
                                                                                  : 4u);
    // At 9600 8N1: 255 * 20 * 1000 / 19200 = 265.6, so 266 ms. The added 2 * baud - 1 does the
    // rounding up. The product is 64 bits wide because half_bits is.
    return static_cast<std::uint32_t>((255u * half_bits * 1000u + 2u * baud - 1u) / (2u * baud));
}

struct Candidate {
    std::string name;
    std::string path;
};

// The ports to try: those named (each must be one the listing knows), or every named port
// of the listing; without the ones scan must not touch, each said on stderr.
std::vector<Candidate> candidates(const std::vector<std::string>& wanted, const PortQuery& query) {
    const std::vector<PortEntry> listing = list_ports(query);
    std::vector<Candidate> out;
    // A refusal drops the port with a message and the scan goes on with the others.
    const auto consider = [&](const PortEntry& entry, const std::string& name) {
        if (const auto refusal = scan_refusal(entry, query)) {
            std::fprintf(stderr, "vakor scan: skipping %s (%s): %s\n", name.c_str(), entry.path.c_str(),
                         refusal->c_str());
            return;
        }
        out.push_back({name, entry.path});
    };
    if (wanted.empty()) {
        // A port with several names is tried once, under its first: list_ports sorts them by
        // number, so a device linked as COM3 and COM7 is opened as COM3. Entries without a name
        // are passed over, since the library opens ports by name.
        for (const PortEntry& entry : listing)
            if (!entry.names.empty()) consider(entry, entry.names.front());
        return out;
    }
    // Here the name given is the one opened, even when it is not the entry's first. The match is
    // exact, and a name given twice is scanned twice.
    for (const std::string& name : wanted) {
        const auto entry = std::find_if(listing.begin(), listing.end(), [&](const PortEntry& e) {
            return std::find(e.names.begin(), e.names.end(), name) != e.names.end();
        });
        if (entry == listing.end()) {
            std::fprintf(stderr,
                         "vakor scan: skipping %s: not a port of this machine ('vakor ports' lists them)\n",
                         name.c_str());
        } else {
            consider(*entry, name);
        }
    }
    return out;
}

struct Setting {
    std::uint32_t baud;
    Frame frame;
};

// total is the number of tries planned and shrinks when a port cannot be opened. tries also counts
// settings the port refused.
struct Tally {
    std::size_t tries = 0;
    std::size_t answered = 0;
    std::size_t total = 0;
};

// Tries every setting on one port, opened once: the settings change through the library's
// parameters (a reopen would toggle DTR each time).
void scan_port(const Candidate& port, const std::vector<Setting>& settings, const std::string& text,
               std::uint32_t min_timeout, Tally& tally) {
    std::int32_t handle = 0;
    std::size_t first = 0;
    // The open takes the first setting the port accepts.
    for (; first < settings.size(); ++first) {
        const Setting& s = settings[first];
        handle = Vakor_OpenSerialPort(port.name.c_str(), s.baud, s.frame.parity, s.frame.stop_bits,
                                      s.frame.data_bits);
        // Only a refused parameter is worth another setting. Any other error ends the search and
        // is the one reported below; if each setting is refused, the last code is.
        if (handle > 0 || handle != VAKOR_E_INVALID_PARAMETER) break;
    }
    if (handle <= 0) {
        std::fprintf(stderr, "vakor scan: cannot open %s: %s\n", port.name.c_str(),
                     code_line(handle, Operation::Open).c_str());
        // The tries this port would have had leave the total, so that the progress count can still
        // reach it: with two ports of 32 settings, 64 becomes 32. The min keeps the unsigned
        // subtraction from wrapping.
        tally.total -= std::min(tally.total, settings.size());
        return;
    }
    // What the port is set to now. It changes only when the library accepts a value, so after an
    // accepted rate and a refused frame the next comparison still starts from the real state.
    Setting current = settings[first];
    // Starts at 0, not at first: settings the open refused get their turn as parameter changes and
    // are counted and reported like the rest.
    for (std::size_t i = 0; i < settings.size() && g_stop == 0; ++i) {
        const Setting& s = settings[i];
        const std::string label = port.name + " at " + std::to_string(s.baud) + " " + frame_text(s.frame);
        ++tally.tries;
        if (host::stderr_is_terminal()) {
            std::fprintf(stderr, "\r\033[Kscan %s (%zu/%zu)", label.c_str(), tally.tries, tally.total);
            std::fflush(stderr);
        }
        std::int32_t result = VAKOR_OK;
        if (s.baud != current.baud) {
            result = Vakor_SetSerialPortPara(handle, "Baud", std::to_string(s.baud).c_str());
            if (result == VAKOR_OK) current.baud = s.baud;
        }
        if (result == VAKOR_OK && frame_text(s.frame) != frame_text(current.frame)) {
            result = Vakor_SetSerialPortPara(handle, "Frame", frame_text(s.frame).c_str());
            if (result == VAKOR_OK) current.frame = s.frame;
        }
        if (result != VAKOR_OK) {
            std::fprintf(stderr, "%svakor scan: %s: the port refused the setting: %s\n",
                         host::stderr_is_terminal() ? "\r\033[K" : "", label.c_str(),
                         code_line(result, Operation::Set).c_str());
            // Nothing was sent, so the pause at the end of the loop is not needed either.
            continue;
        }
        // The wire time plus 100 ms for the device to answer: 366 ms at 9600 8N1, 2438 ms at 1200
        // 8E1. --timeout can lengthen this but not shorten it, and 65535 is the ceiling for both.
        const std::uint32_t timeout =
            std::min<std::uint32_t>(65535, std::max(min_timeout, longest_reply_ms(s.baud, s.frame) + 100));
        Vakor_SetSerialPortPara(handle, "Timeout", std::to_string(timeout).c_str());
        // In: the number of characters in the command. Out: the size of the reply. It must
        // therefore be set afresh for each try.
        std::int32_t length = static_cast<std::int32_t>(text.size());
        std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
        result = Vakor_PassThroughCmd(handle, &length, text.c_str(), reply);
        // A nonzero status still arrives in a valid packet, which proves the rate and frame right.
        // Other results mean no match and are passed over in silence.
        if (result == VAKOR_OK || result == VAKOR_E_TRANSFER) {
            ++tally.answered;
            if (host::stderr_is_terminal()) std::fputs("\r\033[K", stderr);
            if (result == VAKOR_OK) {
                // The clamp keeps the span inside the buffer whatever length came back. The status
                // is the fifth byte, shown as 00 for a reply too short to have one.
                const auto size = static_cast<std::size_t>(std::clamp(length, 0, VAKOR_REPLY_SIZE));
                std::printf("found: %s: reply %s (status %02X)\n", label.c_str(),
                            to_hex(std::span<const std::uint8_t>(reply, size)).c_str(),
                            size > 4 ? reply[4] : 0);
            } else {
                std::printf("found: %s: a valid reply with a nonzero status (VAKOR_E_TRANSFER)\n",
                            label.c_str());
            }
            // Shows a match at once even when stdout is a pipe, as a scan can run for minutes.
            std::fflush(stdout);
        }
        if (i + 1 < settings.size() && g_stop == 0) host::sleep_ms(kPauseMs);
    }
    // An interrupt ends the loop through its condition, so the port is closed on that path too.
    Vakor_CloseSerialPort(handle);
}

}  // namespace

int run_scan(const Arguments& args) {
    const std::string& text = args.positional.at(0);
    if (text.size() > VAKOR_COMMAND_MAX) throw UsageError("HEX: at most 498 characters (249 data bytes)");
    std::vector<Setting> settings;
    const std::vector<std::string> bauds =
        split_list(args.value("baud").value_or(std::string(kDefaultBauds)));
    const std::vector<std::string> frames =
        split_list(args.value("frame").value_or(std::string(kDefaultFrames)));
    for (const std::string& baud : bauds) {
        const std::uint32_t rate = parse_number(baud, 1, UINT32_MAX, "--baud");
        for (const std::string& frame : frames) settings.push_back({rate, parse_frame(frame)});
    }
    const std::uint32_t min_timeout =
        args.has("timeout") ? parse_number(*args.value("timeout"), 0, 65535, "--timeout") : 0;
    warn_about_command_text("scan", text);

    PortQuery query;
    if (const char* dir = std::getenv("VAKOR_COM_DIR"); dir != nullptr) query.com_dir = dir;
    if (args.has("sysfs")) query.sysfs = *args.value("sysfs");
    if (args.has("dev")) query.dev = *args.value("dev");
    if (args.has("lock-dir")) query.lock_dirs = {*args.value("lock-dir")};

    const std::vector<std::string> wanted(args.positional.begin() + 1, args.positional.end());
    const std::vector<Candidate> ports = candidates(wanted, query);
    if (const std::string blind = scan_blind_spot(); !blind.empty())
        std::fprintf(stderr, "vakor scan: note: %s\n", blind.c_str());
    if (ports.empty()) {
        std::fprintf(stderr, "vakor scan: no port to scan\n");
        return kExitOpen;
    }

    host::on_interrupt(on_stop);
    Tally tally;
    tally.total = ports.size() * settings.size();
    for (const Candidate& port : ports) {
        if (g_stop != 0) break;
        scan_port(port, settings, text, min_timeout, tally);
    }
    if (host::stderr_is_terminal()) std::fputs("\r\033[K", stderr);
    std::printf("scan: %s on %s, %zu answered\n", counted(tally.tries, "try", "tries").c_str(),
                counted(ports.size(), "port").c_str(), tally.answered);
    if (g_stop != 0) {
        std::fprintf(stderr, "vakor scan: interrupted\n");
        return kExitInterrupted;
    }
    return tally.answered != 0 ? kExitOk : kExitLibraryError;
}

namespace {

// ports --check: each faulty line of the mapping, and whether the mapping can be used.
int check_mapping(const PortMapping& mapping) {
    switch (mapping.state) {
        case PortMapping::State::NoFile:
#ifdef _WIN32
            std::printf(
                "no port mapping (no VAKOR_PORTS, no VakorDLL.ports beside the library): every name "
                "is a serial port\n");
#else
            std::printf(
                "no port mapping (no VAKOR_PORTS, no VakorDLL.ports beside the library, no "
                "/etc/vakordll/ports): every name is a serial port\n");
#endif
            return kExitOk;
        case PortMapping::State::Unreadable:
            std::printf("%s: cannot be read: every open fails with %s\n", mapping.where.c_str(),
                        code_line(VAKOR_E_PORT_UNAVAILABLE, Operation::Open).c_str());
            return kExitMapping;
        case PortMapping::State::Read:
            break;
    }
    for (const MappingProblem& p : mapping.problems) {
        std::printf("%s line %zu: %s: %s", mapping.where.c_str(), p.line,
                    p.name.empty() ? "-" : p.name.c_str(), p.why.c_str());
        if (p.blocks) std::printf("; every open of %s fails with -1033", p.name.c_str());
        std::printf("\n");
    }
    const auto mapped =
        static_cast<std::size_t>(std::count_if(mapping.ports.begin(), mapping.ports.end(),
                                               [](const PortEntry& e) { return e.mapping_problem.empty(); }));
    std::printf("%s: %s mapped, %s\n", mapping.where.c_str(), counted(mapped, "name").c_str(),
                counted(mapping.problems.size(), "faulty line").c_str());
    return mapping.problems.empty() ? kExitOk : kExitMapping;
}

}  // namespace

int run_ports(const Arguments& args) {
    PortQuery query;
    // The option wins over the environment variable.
    if (args.has("com-dir")) {
        query.com_dir = *args.value("com-dir");
    } else if (const char* dir = std::getenv("VAKOR_COM_DIR"); dir != nullptr) {
        query.com_dir = dir;
    }
    if (args.has("sysfs")) query.sysfs = *args.value("sysfs");
    if (args.has("dev")) query.dev = *args.value("dev");
    query.all = args.has("all");
    const PortMapping mapping = read_port_mapping();
    // The check needs the mapping alone, so it returns before the ports are listed.
    if (args.has("check")) return check_mapping(mapping);
    std::vector<PortEntry> entries = list_ports(query);
    // A bad mapping is only a warning here: the serial ports are still listed and the exit code
    // stays kExitOk. Warnings go to stderr, which keeps the JSON on stdout parseable.
    if (mapping.state == PortMapping::State::Unreadable) {
        std::fprintf(stderr, "vakor ports: the port mapping, %s, cannot be read: every open fails with %s\n",
                     mapping.where.c_str(), code_line(VAKOR_E_PORT_UNAVAILABLE, Operation::Open).c_str());
    } else {
        add_mapped_ports(mapping, entries);
        if (!mapping.problems.empty())
            std::fprintf(stderr,
                         "vakor ports: the port mapping, %s, has %s: 'vakor ports --check' lists them\n",
                         mapping.where.c_str(), counted(mapping.problems.size(), "faulty line").c_str());
    }
    if (args.has("json")) {
        std::fputs(ports_json(entries).c_str(), stdout);
    } else {
        for (const PortEntry& e : entries) std::printf("%s\n", port_line(e).c_str());
        if (entries.empty()) std::fprintf(stderr, "vakor ports: no port found\n");
    }
    return kExitOk;
}

}  // namespace vakor::cli
