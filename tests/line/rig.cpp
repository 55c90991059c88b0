// SPDX-License-Identifier: MIT
#include "rig.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "sim/line.hpp"

namespace vakor::line {

// Talks to the rig over the control port as one shared object, created at the first call. Each
// public request becomes a text line that goes through ask(), which sends it and collects lines up
// to the closing "ok" or "error"; ask_ok() reduces that to a bool. Failures are recorded in the
// running test with ADD_FAILURE, not thrown. Nothing locks the descriptor, the mark counter or the
// leftover bytes, so requests must come one at a time.
Rig& Rig::instance() {
    static Rig rig;
    return rig;
}

Rig::Rig() {
    const char* path = std::getenv("VAKOR_LINE_CONTROL");
    // Unset or empty is not a failure here: fd_ stays -1, available() is false, and only a later
    // ask() fails its test.
    if (path == nullptr || *path == '\0') return;
    // Non-blocking, so that no read or write can outlast the deadline kept in ask().
    fd_ = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        ADD_FAILURE() << "cannot open the control port " << path;
        return;
    }
    // The rig's end is a socket: rate and frame do not matter, raw mode does (no echo, no
    // line editing, no CR/LF translation).
    if (!sim::make_raw(fd_)) ADD_FAILURE() << "cannot make the control port " << path << " raw";
}

std::vector<std::string> Rig::ask(const std::string& request) {
    std::vector<std::string> lines;
    if (fd_ < 0) {
        ADD_FAILURE() << "no control port (VAKOR_LINE_CONTROL): this test runs in the rig only";
        return lines;
    }
    const std::string out = request + "\n";
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        // Waits for room to write until the whole request is out, partial writes included, and
        // only then for input.
        pollfd p{fd_, static_cast<short>(sent < out.size() ? POLLOUT : POLLIN), 0};
        // Clamped at 0 because a negative timeout would make poll wait forever.
        if (::poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
        if (sent < out.size()) {
            const ssize_t n = ::write(fd_, out.data() + sent, out.size() - sent);
            if (n > 0) sent += static_cast<std::size_t>(n);
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) continue;
        pending_.append(buffer, static_cast<std::size_t>(n));
        // One read may bring several lines or part of one. What follows the closing line stays in
        // pending_ for the next request.
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            if (line == "ok" || line.rfind("error", 0) == 0) return lines;
        }
    }
    ADD_FAILURE() << "the rig did not answer '" << request << "' within 10 s";
    return {};
}

bool Rig::ask_ok(const std::string& request) {
    const std::vector<std::string> reply = ask(request);
    if (!reply.empty() && reply.back() == "ok") return true;
    ADD_FAILURE() << "the rig refused '" << request << "': " << (reply.empty() ? "no answer" : reply.back());
    return false;
}

int Rig::mark() {
    // Counts from 1; the number is used up even when the rig refuses the mark.
    const int mark = ++marks_;
    ask_ok("mark " + std::to_string(mark));
    return mark;
}

std::vector<std::string> Rig::trace_since(int mark) {
    std::vector<std::string> reply = ask("trace " + std::to_string(mark));
    if (reply.empty() || reply.back() != "ok") {
        // An empty reply was already reported by ask().
        if (!reply.empty()) ADD_FAILURE() << "the rig's trace: " << reply.back();
        return {};
    }
    reply.pop_back();
    std::vector<std::string> lines;
    for (const std::string& line : reply) {
        if (line.rfind("trace ", 0) != 0) continue;
        std::string text = line.substr(6);
        // "usb_serial_set_baud dev 0:1 baud rate 9600": the USB address changes with each
        // plug, and says nothing about the setting.
        const std::size_t dev = text.find(" dev ");
        // Cuts from the space before "dev" up to the space after the address: the example becomes
        // "usb_serial_set_baud baud rate 9600".
        if (dev != std::string::npos) {
            const std::size_t end = text.find(' ', dev + 5);
            text.erase(dev, end == std::string::npos ? std::string::npos : end - dev);
        }
        lines.push_back(text);
    }
    return lines;
}

bool Rig::hold(const std::string& link) {
    return ask_ok("hold " + link);
}
bool Rig::release(const std::string& link) {
    return ask_ok("release " + link);
}
bool Rig::unplug(const std::string& link) {
    return ask_ok("unplug " + link);
}
bool Rig::plug(const std::string& link) {
    return ask_ok("plug " + link);
}
bool Rig::events(const std::string& event, bool on) {
    return ask_ok("events " + event + (on ? " on" : " off"));
}

}  // namespace vakor::line
