// SPDX-License-Identifier: MIT
// vakor-nettest: the network test tools as one program, for shell and Python scripts. Each
// command runs until SIGINT or SIGTERM, prints NAME=VALUE lines and then READY on stdout once it
// is ready (and writes the same lines to --ready-file, made by rename), and cleans up on exit.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "nettest/hostile.hpp"
#include "nettest/relay.hpp"
#include "nettest/ser2net.hpp"

namespace vakor::nettest {
namespace {

const char* const usage_text =
    "usage: vakor-nettest COMMAND [OPTION]...\n"
    "Network test tools on the loopback (127.0.0.1 and ::1 only).\n"
    "\n"
    "  ser2net --device PATH [--accepter NAME]... [--port N]\n"
    "      Runs Debian's ser2net in the foreground, its serial end PATH (a pty slave, e.g. the\n"
    "      link vakor-sim made). Accepters: rfc2217-v4 rfc2217-v6 rfc2217-nodelay-v4\n"
    "      rfc2217-nodelay-v6 tcp-v4 tcp-v6 tcp-nodelay-v4 tcp-nodelay-v6 (default: all).\n"
    "      Prints NAME=URL per accepter and SER2NET_PID=N. --port: the port of the one\n"
    "      accepter named (to start a server again where a client expects it).\n"
    "  relay --to URL [--listen v4|v6] [--log FILE] [--hold DIR:OFFSET:MS]... [--delay-chunk DIR:N:MS]...\n"
    "      Relays connections to URL (rfc2217://127.0.0.1:P, tcp://[::1]:P), logging both ways\n"
    "      (to FILE, else stderr). DIR is 'server' (towards URL) or 'client'. --hold: data bytes\n"
    "      from OFFSET on (per connection) wait MS ms; --delay-chunk: the N-th read waits MS ms.\n"
    "      Prints relay=URL.\n"
    "  hostile MODE [--listen v4|v6]\n"
    "      A misbehaving RFC 2217 server. MODE: none silent wrong-values flood endless-sub split\n"
    "      no-binary-cr reset-mid-reply. Prints hostile=URL; at exit connections=N and\n"
    "      max-replies=N (the most replies the client sent to one request).\n"
    "\n"
    "Common options: --ready-file FILE, --help. Exit status 2: bad arguments; 1: a failure.\n";

// std::exit does not unwind the stack, so destructors of local objects do not run. The calls in
// run all come before a server or relay is built, and new checks belong there too.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "vakor-nettest: %s\n(vakor-nettest --help lists the commands)\n", message.c_str());
    std::exit(2);
}

Family parse_family(const std::string& text) {
    if (text == "v4") return Family::V4;
    if (text == "v6") return Family::V6;
    usage_error("--listen: '" + text + "' is not v4 or v6");
}

struct Target {
    bool telnet;
    Family family;
    std::uint16_t port;
};

Target parse_url(const std::string& url) {
    Target t{};
    std::string rest;
    if (url.rfind("rfc2217://", 0) == 0) {
        t.telnet = true;
        rest = url.substr(10);
    } else if (url.rfind("tcp://", 0) == 0) {
        t.telnet = false;
        rest = url.substr(6);
    } else {
        usage_error("--to: '" + url + "' is not rfc2217://HOST:PORT or tcp://HOST:PORT");
    }
    std::string port;
    if (rest.rfind("127.0.0.1:", 0) == 0) {
        t.family = Family::V4;
        port = rest.substr(10);
    } else if (rest.rfind("[::1]:", 0) == 0) {
        t.family = Family::V6;
        port = rest.substr(6);
    } else {
        usage_error("--to: '" + url + "': only 127.0.0.1 and [::1] are reached");
    }
    char* end = nullptr;
    const unsigned long p = std::strtoul(port.c_str(), &end, 10);
    // strtoul stops at the first character that is not part of a number, so "80x" leaves end on
    // the x and is refused. A number too large for the type comes back as ULONG_MAX, which the
    // upper limit catches.
    if (port.empty() || *end != '\0' || p == 0 || p > 65535) usage_error("--to: '" + url + "': bad port");
    t.port = static_cast<std::uint16_t>(p);
    return t;
}

// For --hold, at is a byte offset within a connection; for --delay-chunk it is the number of a
// read.
struct Rule {
    Direction direction;
    std::size_t at;
    unsigned ms;
};

Rule parse_rule(const char* option, const std::string& text) {
    unsigned long at = 0, ms = 0;
    char dir[16] = {};
    char tail = 0;
    // Exactly three fields must match. The trailing %c is there to catch leftovers:
    // "server:100:500" gives 3, but "server:100:500x" gives 4 and is refused. The width 15 leaves
    // room for the terminating zero in dir. The longest wait accepted is 600000 ms, ten minutes.
    if (std::sscanf(text.c_str(), "%15[a-z]:%lu:%lu%c", dir, &at, &ms, &tail) != 3 ||
        (std::strcmp(dir, "server") != 0 && std::strcmp(dir, "client") != 0) || ms > 600000)
        usage_error(std::string("--") + option + ": '" + text + "' is not server|client:N:MS");
    return {std::strcmp(dir, "server") == 0 ? Direction::ToServer : Direction::ToClient, at,
            static_cast<unsigned>(ms)};
}

// Waits for SIGINT or SIGTERM (blocked in every thread since the start of main).
void wait_for_stop() {
    // sigwait takes a signal that is pending, so one that arrived while the command was still
    // starting up is not lost: the wait then returns at once and the normal cleanup follows.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
}

// Call this only when the server is up and set, since a script may connect as soon as it sees
// READY.
void announce(const std::vector<std::string>& lines, const std::string& ready_file) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    text += "READY\n";
    if (!ready_file.empty()) {
        // The text is written under a temporary name beside the target, so a script polling for
        // the ready file finds either no new file or the whole of it. The stream is a temporary
        // object, closed at the end of its statement and so before the rename.
        const std::string tmp = ready_file + ".tmp";
        std::ofstream(tmp) << text;
        if (std::rename(tmp.c_str(), ready_file.c_str()) != 0)
            throw std::runtime_error("cannot write " + ready_file);
    }
    std::fputs(text.c_str(), stdout);
    // stdout is usually buffered in blocks when it goes to a pipe, and the program now sleeps
    // until a signal. Without the flush a waiting script would not see READY.
    std::fflush(stdout);
}

// Reads all options first, then runs one command. Each branch checks its arguments, builds its
// server, announces it and waits for a signal; leaving the branch destroys the server. Options are
// tied to their command, so --device with relay is reported as an unknown argument.
int run(int argc, char** argv) {
    if (argc < 2) usage_error("no command");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    std::string ready_file, device, to, log_file, mode_text;
    std::vector<std::string> accepter_names;
    std::vector<Rule> holds, chunk_delays;
    Family listen = Family::V4;
    std::uint16_t fixed_port = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the value, so the loop does not read it again as an option. It must be
        // called once per option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(a + ": a value is missing");
            return argv[++i];
        };
        if (a == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        } else if (a == "--ready-file") {
            ready_file = value();
        } else if (a == "--device" && command == "ser2net") {
            device = value();
        } else if (a == "--accepter" && command == "ser2net") {
            accepter_names.push_back(value());
        } else if (a == "--port" && command == "ser2net") {
            const std::string text = value();
            char* end = nullptr;
            const unsigned long p = std::strtoul(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || p == 0 || p > 65535)
                usage_error("--port: '" + text + "' is not a port");
            fixed_port = static_cast<std::uint16_t>(p);
        } else if (a == "--to" && command == "relay") {
            to = value();
        } else if (a == "--log" && command == "relay") {
            log_file = value();
        } else if (a == "--hold" && command == "relay") {
            holds.push_back(parse_rule("hold", value()));
        } else if (a == "--delay-chunk" && command == "relay") {
            chunk_delays.push_back(parse_rule("delay-chunk", value()));
        } else if (a == "--listen" && command != "ser2net") {
            // hostile and relay share this option. It picks the address family to listen on, which
            // for relay may differ from the family of the --to URL.
            listen = parse_family(value());
        } else if (command == "hostile" && mode_text.empty() && a[0] != '-') {
            // Only the first bare word becomes the mode; a second one falls through to the error
            // below.
            mode_text = a;
        } else {
            usage_error(command + ": unknown argument '" + a + "'");
        }
    }

    if (command == "ser2net") {
        if (device.empty()) usage_error("ser2net: --device PATH is needed");
        std::vector<Accepter> chosen;
        for (const auto& a : every_accepter(device)) {
            // With no --accepter given, all are wanted; otherwise only those whose names match.
            bool wanted = accepter_names.empty();
            for (const auto& n : accepter_names) wanted = wanted || n == accepter_name(a);
            if (wanted) chosen.push_back(a);
        }
        // chosen already holds every accepter whose name was asked for, so a name not found in it
        // belongs to none. Without this check a misspelt name next to a good one would be dropped
        // silently.
        for (const auto& n : accepter_names) {
            bool known = false;
            for (const auto& a : chosen) known = known || n == accepter_name(a);
            if (!known) usage_error("ser2net: unknown accepter '" + n + "'");
        }
        // Zero can stand for "not given" because the option parser refuses port 0. Two accepters
        // could not share one fixed port, hence the limit to one.
        if (fixed_port != 0) {
            if (chosen.size() != 1) usage_error("ser2net: --port goes with one --accepter");
            chosen[0].port = fixed_port;
        }
        Ser2net server(chosen);
        std::vector<std::string> lines;
        for (const auto& a : server.accepters()) lines.push_back(accepter_name(a) + "=" + url(a));
        lines.push_back("SER2NET_PID=" + std::to_string(server.pid()));
        announce(lines, ready_file);
        wait_for_stop();
    } else if (command == "relay") {
        if (to.empty()) usage_error("relay: --to URL is needed");
        const Target t = parse_url(to);
        Relay relay(t.family, t.port, t.telnet, listen);
        relay.set_log_file(log_file.empty() ? "/dev/stderr" : log_file);
        // The rules are set before the announcement, so the first client that waits for READY
        // already meets them.
        for (const auto& r : holds) relay.hold_from(r.direction, r.at, Relay::Ms(r.ms));
        for (const auto& r : chunk_delays) relay.delay_chunk(r.direction, r.at, Relay::Ms(r.ms));
        announce({"relay=" + relay.url()}, ready_file);
        wait_for_stop();
    } else if (command == "hostile") {
        Misbehaviour mode;
        // On success mode has been set; on failure usage_error does not return, so mode is not
        // read without a value.
        if (!misbehaviour_from_name(mode_text, &mode))
            usage_error("hostile: '" + mode_text + "' is not a mode");
        HostileServer server(mode, listen);
        announce({"hostile=" + server.url()}, ready_file);
        wait_for_stop();
        // Read while the server object still exists; its destructor runs when this branch ends.
        std::printf("connections=%zu\nmax-replies=%zu\n", server.connections(), server.max_replies());
    } else {
        usage_error("unknown command '" + command + "'");
    }
    // Reached after the branch has closed and its server is gone, so the file's disappearance
    // tells a script that the shutdown is over.
    if (!ready_file.empty()) std::remove(ready_file.c_str());
    return 0;
}

}  // namespace
}  // namespace vakor::nettest

int main(int argc, char** argv) {
    // Must come before any thread is started, because a new thread inherits the signal mask of its
    // creator. A thread with SIGTERM unblocked could take the signal, and its default action would
    // end the process without cleanup.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Catching here also makes sure the stack is unwound: if announce cannot write the ready file,
    // the server already built is still destroyed before the exit with status 1.
    try {
        return vakor::nettest::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vakor-nettest: %s\n", e.what());
        return 1;
    }
}
