// SPDX-License-Identifier: MIT
// The vakor tool's system seam on Linux and other POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "hints.hpp"
#include "host.hpp"
#include "ports.hpp"

namespace vakor::cli::host {
namespace {

// Gives the tool its terminal test, interrupts, sleep and two diagnoses on POSIX systems.
// on_interrupt keeps its handler in g_handler, which forward_signal reads when a signal arrives.
// explain_unavailable narrows a failed open down from the mapping to the path, the permissions and
// the holder. trace_file_problem tries a real open instead of judging by permission bits, and
// leaves no new file behind.
void (*g_handler)() = nullptr;

// Runs in signal context, so whatever the handler does must be async-signal-safe, such as setting
// a flag.
extern "C" void forward_signal(int) {
    if (g_handler != nullptr) g_handler();
}

}  // namespace

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

void on_interrupt(void (*handler)()) {
    // Set before the sigaction calls, so that a signal arriving straight after them finds the
    // handler in place.
    g_handler = handler;
    // The empty braces leave sa_flags at 0. Without SA_RESTART, a blocking call can return with
    // EINTR on Ctrl-C instead of resuming, and the handler stays installed after the first signal.
    struct sigaction action {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

void sleep_ms(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void explain_unavailable(const std::string& name) {
    if (explain_mapped(name)) return;  // a network port: its mapping line, not a device
    const std::string path = library_path(name, std::getenv("VAKOR_COM_DIR"));
    if (path.empty()) return;
    struct stat info {};
    // stat follows links, so a link whose target is unplugged is reported as not existing. The
    // permission test makes sense only once the path is known to exist.
    if (::stat(path.c_str(), &info) != 0) {
        std::fprintf(stderr, "  %s does not exist%s\n", path.c_str(),
                     std::getenv("VAKOR_COM_DIR") != nullptr
                         ? " (VAKOR_COM_DIR is set: is the link there, and its target plugged in?)"
                         : " (set VAKOR_COM_DIR to a directory of links such as COM3 -> /dev/ttyUSB0)");
    } else if (::access(path.c_str(), R_OK | W_OK) != 0) {
        std::fprintf(stderr, "  %s exists, but this user may not open it (join the dialout group)\n",
                     path.c_str());
    } else {
        std::fprintf(stderr, "  %s exists: another program holds it open, or it is not a terminal\n",
                     path.c_str());
        // Who holds it, where this user can see it (the checks vakor scan makes).
        PortQuery query;
        // The list must look in the same directory as library_path did above, or its names would
        // not match the one asked for.
        if (const char* dir = std::getenv("VAKOR_COM_DIR"); dir != nullptr) query.com_dir = dir;
        for (const PortEntry& entry : list_ports(query)) {
            if (std::find(entry.names.begin(), entry.names.end(), name) == entry.names.end()) continue;
            if (const auto reason = scan_refusal(entry, query))
                std::fprintf(stderr, "  %s\n", reason->c_str());
        }
    }
}

std::optional<std::string> debug_output_problem() {
    return "debug is the Windows debugger's output: on this system it gives no trace (stderr, or a path "
           "such as ./vakor-trace.log)";
}

std::string trace_file_problem(const std::string& path) {
    // The library's open (src/platform/posix/trace_seam.cpp): a regular file, never through a
    // symbolic link, appended to or created with mode 0600.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    struct stat info {};
    // lstat looks at the link itself, where stat would show its target. The type checks precede
    // the open, so that a FIFO or device found here is not opened just to test it.
    if (::lstat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return path + " is a directory";
        if (S_ISLNK(info.st_mode)) return path + " is a symbolic link, which the library does not follow";
        if (!S_ISREG(info.st_mode))
            return path + " is not a regular file (a FIFO, a device or a socket), which the library leaves alone";
        // Nothing is written and the flags do not truncate, so an existing trace keeps its
        // content.
        const int fd = ::open(path.c_str(), kFlags);
        if (fd < 0) return path + " cannot be opened for appending: " + std::strerror(errno);
        ::close(fd);
        return "";
    }
    // Only a missing path goes on to the creation test. A missing parent folder also gives ENOENT
    // and is then reported by the failed create.
    if (errno != ENOENT) return path + " cannot be reached: " + std::strerror(errno);
    // O_EXCL makes the open fail if the file has appeared since lstat, so the unlink below follows
    // only a file created here.
    const int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    if (fd < 0) return path + " cannot be created: " + std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return "";
}

}  // namespace vakor::cli::host
