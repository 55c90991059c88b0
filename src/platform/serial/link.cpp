// SPDX-License-Identifier: MIT
// The serial transport of a mapped port (link.hpp): forwards, finds the device gone, and
// opens it again.
#include "platform/serial/link.hpp"

#include <cstring>

#include "platform/line_rule.hpp"
#include "platform/mapped/table.hpp"
#include "platform/serial/device.hpp"

namespace vakor::serial {

namespace {

using namespace sys;
using Port = mapped::Entry;

BOOL fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// The device has gone: its handle is closed now, the caller's stays, and the call goes on
// to end with the platform's error, which the close leaves as it was.
void drop(Port& port) {
    const DWORD error = GetLastError();
    close_device(port);
    SetLastError(error);
}

// After a failed operation on the device: drops it when the error says it has gone, and
// says so (the last error stays as the operation left it).
bool check_failure(Port& port) {
    if (!is_line_gone(GetLastError(), port.serial.cancelled)) return false;
    drop(port);
    return true;
}

bool same(const DCB& a, const DCB& b) {
    return std::memcmp(&a, &b, sizeof(DCB)) == 0;
}

}  // namespace

DWORD open_port(Port& port) {
    Link& link = port.serial;
    const HANDLE device = open_device(port.mapping.target);
    if (device == INVALID_HANDLE_VALUE) return GetLastError();
    // RS-485 direction control before anything is sent: a driver that cannot do what the
    // line asks fails the open (never a port whose transceiver nobody switches).
    if (!set_direction(device, port.mapping.options.rs485, port.mapping.target)) {
        const DWORD error = GetLastError();
        sys::CloseHandle(device);
        return error;
    }
    // What the device runs now is what a Get reports until a Set confirms another.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!sys::GetCommState(device, &dcb)) {
        const DWORD error = GetLastError();
        sys::CloseHandle(device);
        return error;
    }
    link.settings = dcb;
    link.confirmed = dcb;
    link.has_settings = true;
    link.cancelled = false;
    link.transfer_device = nullptr;
#ifdef _WIN32
    link.waiting_timeouts = false;
    link.reply.overlapped = nullptr;
#endif
    link.device.store(device, std::memory_order_release);
    return ERROR_SUCCESS;
}

const char* reconnect(Port& port) {
    Link& link = port.serial;
    const HANDLE device = open_device(port.mapping.target);
    if (device == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND  ? "target absent"
               : error == ERROR_ACCESS_DENIED ? "target in use"
                                              : "target not opened";
    }
    if (!set_direction(device, port.mapping.options.rs485, port.mapping.target)) {
        sys::CloseHandle(device);
        return "RS-485 direction control refused";
    }
    // The settings last confirmed or set while the device was gone; a set the device does
    // not take falls back to the last the device took.
    DCB dcb = link.settings;
    keep_direction(port.mapping.options.rs485, &dcb);
    if (sys::SetCommState(device, &dcb)) {
        link.confirmed = link.settings;
    } else {
        DCB fallback = link.confirmed;
        keep_direction(port.mapping.options.rs485, &fallback);
        if (same(link.settings, link.confirmed) || !sys::SetCommState(device, &fallback)) {
            sys::CloseHandle(device);
            return "settings refused";
        }
        link.settings = link.confirmed;
    }
    COMMTIMEOUTS timeouts = mapped::read_timeouts(port);
    if (!sys::SetCommTimeouts(device, &timeouts)) {
        sys::CloseHandle(device);
        return "timeouts refused";
    }
    link.cancelled = false;
#ifdef _WIN32
    link.waiting_timeouts = false;
#endif
    link.device.store(device, std::memory_order_release);
    return nullptr;
}

bool is_connected(const Port& port) {
    return port.serial.device.load(std::memory_order_acquire) != nullptr;
}

void close_device(Port& port) {
    if (const HANDLE device = port.serial.device.exchange(nullptr, std::memory_order_acq_rel)) {
        sys::CloseHandle(device);
    }
}

BOOL get_comm_state(Port& port, DCB* dcb) {
    Link& link = port.serial;
    if (const HANDLE device = link.device.load(std::memory_order_acquire)) {
        if (sys::GetCommState(device, dcb)) return 1;
        if (!check_failure(port)) return 0;
    }
    *dcb = link.settings;  // gone: what was last confirmed, or set meanwhile
    return 1;
}

BOOL set_comm_state(Port& port, DCB* dcb) {
    Link& link = port.serial;
    if (const HANDLE device = link.device.load(std::memory_order_acquire)) {
        keep_direction(port.mapping.options.rs485, dcb);
        if (sys::SetCommState(device, dcb)) {
            link.settings = *dcb;
            link.confirmed = *dcb;
            return 1;
        }
        if (!check_failure(port)) return 0;
    }
    // Gone: remembered, applied at the reconnect. Refused now only by the rule every port
    // follows.
    if (!is_valid_line(dcb->BaudRate, dcb->ByteSize, dcb->Parity, dcb->StopBits)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    link.settings = *dcb;
    return 1;
}

BOOL set_comm_timeouts(Port& port, COMMTIMEOUTS* timeouts) {
    if (const HANDLE device = port.serial.device.load(std::memory_order_acquire)) {
        // The device runs the line's gap=MS in place of the read interval; Get reports
        // the timeouts as set.
        COMMTIMEOUTS applied = mapped::with_gap(port.mapping.options, *timeouts);
        if (!sys::SetCommTimeouts(device, &applied) && !check_failure(port)) return 0;
#ifdef _WIN32
        port.serial.waiting_timeouts = false;
#endif
    }
    port.timeouts = *timeouts;  // gone: applied at the reconnect
    return 1;
}

DWORD purge_transmit(Port& port) {
    const HANDLE device = port.serial.device.load(std::memory_order_acquire);
    if (device == nullptr) return ERROR_DEVICE_NOT_CONNECTED;
    // A pseudo-terminal's transmit purge does nothing, so a device gone since the last
    // call is looked for here, before anything is sent to it.
    if (has_gone(device)) {
        close_device(port);
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    if (sys::PurgeComm(device, PURGE_TXCLEAR)) return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    return check_failure(port) ? ERROR_DEVICE_NOT_CONNECTED : error;
}

BOOL purge_receive(Port& port) {
    const HANDLE device = port.serial.device.load(std::memory_order_acquire);
    if (device == nullptr) return fail(ERROR_DEVICE_NOT_CONNECTED);
    if (sys::PurgeComm(device, PURGE_RXCLEAR)) return 1;
    check_failure(port);
    return 0;
}

BOOL abort_transfers(Port& port, DWORD flags) {
    port.serial.cancelled = true;
    const HANDLE device = port.serial.device.load(std::memory_order_acquire);
    if (device == nullptr || sys::PurgeComm(device, flags)) return 1;
    check_failure(port);
    return 0;
}

void cancel_io(Port& port) {
    port.serial.cancelled = true;
    if (const HANDLE device = port.serial.device.load(std::memory_order_acquire)) sys::CancelIo(device);
}

namespace {

// The device a read or write is about to start on, marked as the transfer's; nullptr (no
// bytes done) when the device has gone.
HANDLE begin_transfer(Port& port, DWORD* done) {
    Link& link = port.serial;
    const HANDLE device = link.device.load(std::memory_order_acquire);
    if (device == nullptr) {
        if (done != nullptr) *done = 0;
        return nullptr;
    }
    link.cancelled = false;
    link.transfer_device = device;
    return device;
}

}  // namespace

BOOL read_file(Port& port, void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped, bool reply) {
    // A receive on a port whose device has gone ends at once; only a transmit reconnects.
    const HANDLE device = begin_transfer(port, done);
    if (device == nullptr) return fail(ERROR_DEVICE_NOT_CONNECTED);
#ifdef _WIN32
    BOOL started = 0;
    if (reply) {
        started = start_reply_read(port, device, buffer, count, overlapped);
    } else {
        port.serial.reply.overlapped = nullptr;
        started = restore_timeouts(port, device) && sys::ReadFile(device, buffer, count, done, overlapped);
    }
#else
    const BOOL started = reply ? read_reply(device, buffer, count, done, overlapped)
                               : sys::ReadFile(device, buffer, count, done, overlapped);
#endif
    if (started) return 1;
    if (GetLastError() != ERROR_IO_PENDING) check_failure(port);
    return 0;
}

BOOL write_file(Port& port, const void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) {
    const HANDLE device = begin_transfer(port, done);
    if (device == nullptr) return fail(ERROR_DEVICE_NOT_CONNECTED);
    if (sys::WriteFile(device, buffer, count, done, overlapped)) return 1;
    if (GetLastError() != ERROR_IO_PENDING) check_failure(port);
    return 0;
}

BOOL get_overlapped_result(Port& port, OVERLAPPED* overlapped, DWORD* done, BOOL wait) {
    Link& link = port.serial;
#ifdef _WIN32
    if (is_reply_read(port, overlapped)) return reply_read_result(port, done, wait);
#endif
    if (link.transfer_device == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (sys::GetOverlappedResult(link.transfer_device, overlapped, done, wait)) return 1;
    const DWORD error = GetLastError();
    // The transfer's end says the device has gone: the device it ran on is closed (only
    // when it is still the current one).
    if (error != ERROR_IO_INCOMPLETE && is_line_gone(error, link.cancelled) &&
        link.device.load(std::memory_order_acquire) == link.transfer_device) {
        drop(port);
    }
    return 0;
}

}  // namespace vakor::serial
