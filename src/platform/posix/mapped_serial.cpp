// SPDX-License-Identifier: MIT
// What a mapped serial port needs of this layer (serial/device.hpp): its target opened as
// a device, and whether that device has gone.
#include <poll.h>

#include "platform/posix/handles.hpp"
#include "platform/posix/ports.hpp"
#include "platform/posix/direction.hpp"
#include "platform/posix/transfers.hpp"
#include "platform/serial/device.hpp"

namespace vakor::serial {

using namespace sys;

HANDLE open_device(const char* target) {
    // An absolute path (the mapping reader refuses any other), opened as it is now: a link
    // such as /dev/serial/by-id/... is followed to wherever the adapter is at this open.
    return posix::open_device_path(target);
}

bool set_direction(HANDLE device, const mapped::Rs485& rs485, const char* target) {
    return posix::set_direction(device, rs485, target);
}

void keep_direction(const mapped::Rs485&, DCB*) {}

bool is_line_gone(DWORD error, bool) {
    // This layer ends a transfer on a line that went away (a hang-up, a read of 0 bytes,
    // EIO) with this one error; a cancel gives ERROR_OPERATION_ABORTED, never this.
    return error == ERROR_DEVICE_NOT_CONNECTED;
}

bool has_gone(HANDLE device) {
    posix::PortRef port(device);
    if (!port) return false;
    // A look without waiting: a tty that has hung up (the adapter unplugged, the other end
    // of a pseudo-terminal closed) reports POLLHUP.
    pollfd fds{port->fd, 0, 0};
    return poll(&fds, 1, 0) == 1 && (fds.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

BOOL read_reply(HANDLE device, void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) {
    return posix::read_reply(device, buffer, count, done, overlapped);
}

}  // namespace vakor::serial
