// CreateFileA, CloseHandle and the per-handle timeouts.
#include "platform/net/ports.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/errors.hpp"
#include "platform/posix/handles.hpp"
#include "platform/posix/line.hpp"
#include "platform/posix/names.hpp"
#include "platform/posix/transfers.hpp"

namespace vakor::posix {
namespace {

// The slave side of a pseudo-terminal: Unix 98 ptys (majors 136 to 143) or the old BSD
// ones (major 3). These have no line: see SetCommState.
bool is_pty_slave(dev_t device) {
    const unsigned major_number = major(device);
    return (major_number >= 136 && major_number <= 143) || major_number == 3;
}

// Gives up a half-made open: no failure leaves a descriptor open.
sys::HANDLE give_up(int fd, bool exclusive, sys::DWORD error) {
    if (exclusive) ioctl(fd, TIOCNXCL);
    close(fd);
    sys::SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

}  // namespace
}  // namespace vakor::posix

namespace vakor::sys {

using namespace vakor::posix;

HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    // A name the port mapping leads to a network server never reaches a device.
    if (HANDLE handle = INVALID_HANDLE_VALUE; name != nullptr && net::open_if_mapped(name, &handle))
        return handle;
    char path[kPathSize];
    if (!resolve_port_name(name, path, sizeof path)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // O_NOCTTY: a host that leads a session must not take the port as its controlling
    // terminal (it would get SIGHUP when the device goes away).
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(open_error(errno));
        return INVALID_HANDLE_VALUE;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
        return give_up(fd, false, ERROR_FILE_NOT_FOUND);
    }
    Termios2 termios{};
    if (ioctl(fd, kTcgets2, &termios) != 0) return give_up(fd, false, open_error(errno));

    // Exclusive: flock binds root too and holds across links and processes; TIOCEXCL
    // keeps out non-root openers that do not take the lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return give_up(fd, false, open_error(errno));
    if (ioctl(fd, TIOCEXCL) != 0) return give_up(fd, false, open_error(errno));

    make_raw(termios);
    if (ioctl(fd, kTcsets2, &termios) != 0) return give_up(fd, true, io_error(errno));
    OpenedLine opened;
    opened.is_pty = is_pty_slave(status.st_rdev);
    opened.line = line_from_termios(termios);
    if (!opened.is_pty) {
        opened.driver = identify_driver(status.st_rdev);
        opened.set_low_latency = request_low_latency(fd);
    }

    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return give_up(fd, true, open_error(errno));
    HANDLE handle = add_port(fd, wake_fd, opened);
    if (handle == nullptr) {
        close(wake_fd);
        return give_up(fd, true, GetLastError());
    }
    return handle;
}

BOOL CloseHandle(HANDLE handle) {
    if (is_event_range(handle)) {
        if (!is_own_event(handle)) return fail(ERROR_INVALID_HANDLE);
        net::forget_event(handle);
        return close_event(handle);
    }
    if (net::is_net_handle(handle)) return net::close_port(handle);
    return close_port(handle);
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    if (net::is_net_handle(handle)) return net::get_comm_timeouts(handle, timeouts);
    if (timeouts == nullptr) return fail(ERROR_INVALID_PARAMETER);
    PortRef port(handle);
    if (!port) return 0;
    std::lock_guard lock(port_mutex());
    *timeouts = port->timeouts;
    return 1;
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    if (net::is_net_handle(handle)) return net::set_comm_timeouts(handle, timeouts);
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
