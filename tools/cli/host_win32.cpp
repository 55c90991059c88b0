// The vakor tool's system seam on Windows.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "host.hpp"
#include "ports.hpp"

namespace vakor::cli::host {
namespace {

void (*g_handler)() = nullptr;

// Runs on a thread that the system creates. TRUE marks the event as handled, so on Ctrl-C the
// default handler, which would end the process, is not reached.
BOOL WINAPI forward_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    if (g_handler != nullptr) g_handler();
    return TRUE;
}

}  // namespace

bool stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

void on_interrupt(void (*handler)()) {
    // Set before the registration, so that an early Ctrl-C finds a function to call.
    g_handler = handler;
    SetConsoleCtrlHandler(forward_control, TRUE);
}

void sleep_ms(unsigned milliseconds) {
    Sleep(milliseconds);
}

// Chooses between two causes by whether a listed port carries exactly this name; an entry can have
// several names, so each list is searched.
void explain_unavailable(const std::string& name) {
    const std::vector<PortEntry> ports = list_ports(PortQuery{});
    const bool listed = std::any_of(ports.begin(), ports.end(), [&](const PortEntry& e) {
        return std::find(e.names.begin(), e.names.end(), name) != e.names.end();
    });
    if (listed) {
        std::fprintf(stderr,
                     "  %s exists: another program holds it open (on Windows every open is exclusive)\n",
                     name.c_str());
    } else {
        std::fprintf(stderr, "  %s is not among the ports Windows lists ('vakor ports' shows them)\n",
                     name.c_str());
    }
}

}  // namespace vakor::cli::host
