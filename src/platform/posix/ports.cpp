// SPDX-License-Identifier: MIT
// CreateFileA (a name resolved, then the device opened), CloseHandle and the per-handle
// timeouts.
#include "platform/posix/ports.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/mapped/mapped.hpp"
#include "platform/posix/errors.hpp"
#include "platform/posix/handles.hpp"
#include "platform/posix/line.hpp"
#include "platform/posix/names.hpp"
#include "platform/posix/reasons.hpp"
#include "platform/posix/transfers.hpp"
#include "platform/reason.hpp"

namespace vakor::posix {
namespace {

// The slave side of a pseudo-terminal: Unix 98 ptys (majors 136 to 143) or the old BSD
// ones (major 3). These have no line: see SetCommState.
bool is_pty_slave(dev_t device) {
    const unsigned major_number = major(device);
    return (major_number >= 136 && major_number <= 143) || major_number == 3;
}

// Gives up a half-made open: no failure leaves a descriptor open. The reason has been given.
sys::HANDLE give_up(int fd, bool exclusive, sys::DWORD error) {
    if (exclusive) ioctl(fd, TIOCNXCL);
    close(fd);
    sys::SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// Gives up after a failed step, with errno's reason for the path.
sys::HANDLE give_up_on(int fd, bool exclusive, const char* path, int error_number) {
    give_open_reason(path, error_number);
    return give_up(fd, exclusive, open_error(error_number));
}

}  // namespace

sys::HANDLE open_device_path(const char* path) {
    // O_NOCTTY: a host that leads a session must not take the port as its controlling
    // terminal (it would get SIGHUP when the device goes away).
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error_number = errno;
        give_open_reason(path, error_number);
        sys::SetLastError(open_error(error_number));
        return INVALID_HANDLE_VALUE;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
        give_reason(path, S_ISDIR(status.st_mode) ? "a directory, not a terminal" : "not a terminal");
        return give_up(fd, false, sys::ERROR_FILE_NOT_FOUND);
    }
    Termios2 termios{};
    if (ioctl(fd, kTcgets2, &termios) != 0) return give_up_on(fd, false, path, errno);

    // Exclusive: flock binds root too and holds across links and processes; TIOCEXCL
    // keeps out non-root openers that do not take the lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return give_up_on(fd, false, path, errno);
    if (ioctl(fd, TIOCEXCL) != 0) return give_up_on(fd, false, path, errno);

    make_raw(termios);
    if (ioctl(fd, kTcsets2, &termios) != 0) {
        const int error_number = errno;
        give_reason(path, errno_text(error_number));
        return give_up(fd, true, io_error(error_number));
    }
    OpenedLine opened;
    opened.is_pty = is_pty_slave(status.st_rdev);
    opened.line = line_from_termios(termios);
    if (!opened.is_pty) {
        opened.driver = identify_driver(status.st_rdev);
        opened.set_low_latency = request_low_latency(fd);
    }

    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return give_up_on(fd, true, path, errno);
    sys::HANDLE handle = add_port(fd, wake_fd, opened);
    if (handle == nullptr) {
        close(wake_fd);
        give_reason(path, "the library's table of open ports is full");
        return give_up(fd, true, sys::GetLastError());
    }
    return handle;
}

}  // namespace vakor::posix

namespace vakor::sys {

using namespace vakor::posix;

HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    // A name the port mapping names is a mapped port: it never reaches a device here.
    if (HANDLE handle = INVALID_HANDLE_VALUE; name != nullptr && mapped::open_if_mapped(name, &handle))
        return handle;
    char path[kPathSize];
    if (!resolve_port_name(name, path, sizeof path)) {
        // Only COM1..COM256 have a device of their own; other names need VAKOR_COM_DIR.
        if (name != nullptr) {
            give_reason(name, std::strchr(name, '/') != nullptr ? "a name with a '/' never leads to a device"
                              : std::getenv("VAKOR_COM_DIR") != nullptr
                                  ? "too long for a path in VAKOR_COM_DIR"
                                  : "no device of this name (without VAKOR_COM_DIR only COM1..COM256)");
        }
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return open_device_path(path);
}

BOOL CloseHandle(HANDLE handle) {
    if (is_event_range(handle)) {
        if (!is_own_event(handle)) return fail(ERROR_INVALID_HANDLE);
        mapped::forget_event(handle);
        return close_event(handle);
    }
    if (mapped::is_mapped_handle(handle)) return mapped::close_port(handle);
    return close_port(handle);
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    if (mapped::is_mapped_handle(handle)) return mapped::get_comm_timeouts(handle, timeouts);
    if (timeouts == nullptr) return fail(ERROR_INVALID_PARAMETER);
    PortRef port(handle);
    if (!port) return 0;
    std::lock_guard lock(port_mutex());
    *timeouts = port->timeouts;
    return 1;
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    if (mapped::is_mapped_handle(handle)) return mapped::set_comm_timeouts(handle, timeouts);
    if (timeouts == nullptr) return fail(ERROR_INVALID_PARAMETER);
    PortRef port(handle);
    if (!port) return 0;
    // Win32 refuses the one combination with no meaning: all three read values MAXDWORD.
    if (timeouts->ReadIntervalTimeout == MAXDWORD && timeouts->ReadTotalTimeoutMultiplier == MAXDWORD &&
        timeouts->ReadTotalTimeoutConstant == MAXDWORD) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard lock(port_mutex());
    port->timeouts = *timeouts;  // the next read and write use them
    return 1;
}

}  // namespace vakor::sys
