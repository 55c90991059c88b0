// SPDX-License-Identifier: MIT
// The vakor tool's system seam on Windows.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "hints.hpp"
#include "host.hpp"
#include "platform/win32/device_names.hpp"
#include "ports.hpp"

namespace vakor::cli::host {
namespace {

// Gives the tool the same services through Win32 calls. on_interrupt keeps its handler in
// g_handler, and forward_control calls it on a thread that Windows starts for the console event.
// explain_unavailable judges a failed open by the system's port list. trace_file_problem rules out
// device names first, then opens the path and asks the handle what it really is.
void (*g_handler)() = nullptr;

BOOL WINAPI forward_control(DWORD event) {
    // FALSE hands other events, such as logoff and shutdown, to the next handler in the chain.
    // TRUE below ends the chain, so that the default handler does not end the process on Ctrl-C.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    if (g_handler != nullptr) g_handler();
    return TRUE;
}

}  // namespace

bool stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

void on_interrupt(void (*handler)()) {
    // Set before the registration, since an event can arrive on another thread as soon as that is
    // done.
    g_handler = handler;
    SetConsoleCtrlHandler(forward_control, TRUE);
}

void sleep_ms(unsigned milliseconds) {
    Sleep(milliseconds);
}

void explain_unavailable(const std::string& name) {
    if (explain_mapped(name)) return;  // a network port: its mapping line, not a device
    const std::vector<PortEntry> ports = list_ports(PortQuery{});
    // An entry can carry several names for one port, so a match on any of them counts as listed.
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

std::optional<std::string> debug_output_problem() {
    return std::nullopt;  // the debugger's output: the library writes there whether or not one listens
}

std::string trace_file_problem(const std::string& path) {
    // The library's open (src/platform/win32/trace_seam.cpp): no device path; a file on a disk,
    // appended to or created.
    if (sys::is_device_path(path.c_str()))
        return path + " names a device (CON, NUL, COM1..COM9, LPT1..LPT9 in any folder and with any extension, "
                      "or \\\\.\\ and \\\\?\\ paths), which the library never opens";
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included. Without the first
    // test, a missing path would be called a folder.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return path + " is a folder";
    // Decides how the open below works. An existing file is opened and kept; a missing one is made
    // with CREATE_NEW, which fails if the file has appeared meanwhile, and only then is
    // delete-on-close set.
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    // Asks for append access only. Sharing everything lets the open succeed beside other programs
    // that have the file open, provided they share writing too.
    const HANDLE handle = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, exists ? OPEN_EXISTING : CREATE_NEW,
                                      exists ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Read at once, before the string work below can make a call that changes it.
        const DWORD error = GetLastError();
        const std::string what = exists ? " cannot be opened for appending" : " cannot be created";
        if (error == ERROR_PATH_NOT_FOUND) return path + what + ": its folder does not exist";
        if (error == ERROR_ACCESS_DENIED) return path + what + ": access denied";
        return path + what + " (Windows error " + std::to_string(error) + ")";
    }
    // The type has to be read while the handle is open. It catches a path that passed the name
    // test but leads to something other than a disk file.
    const DWORD type = GetFileType(handle);
    CloseHandle(handle);  // a file made here goes with it (FILE_FLAG_DELETE_ON_CLOSE)
    if (type != FILE_TYPE_DISK) return path + " is not a file on a disk";
    return "";
}

}  // namespace vakor::cli::host
