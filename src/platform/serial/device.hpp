// SPDX-License-Identifier: MIT
// What a mapped serial port needs of the platform layer beneath it, beyond the operations
// of platform.hpp on a device handle: opening its target as a device (never through the
// port mapping), which errors mean that the device has gone, and a look at whether it has.
// Each platform layer gives it (posix/mapped_serial.cpp, win32/mapped_serial.cpp).
#pragma once

#include "platform/mapped/mapping.hpp"
#include "platform/platform.hpp"

namespace vakor::serial {

// Opens the target as the open of an unmapped port opens its device (exclusive; on Linux
// raw and with the driver's low-latency mode, as the POSIX layer's open does), with the
// flags the library's open uses. The target is never looked up in the port mapping. The
// handle is the platform's own (a POSIX port handle, a kernel handle); INVALID_HANDLE_VALUE
// with the last error set when the open fails (ERROR_FILE_NOT_FOUND: absent,
// ERROR_ACCESS_DENIED: in use).
sys::HANDLE open_device(const char* target);

// True when an operation on a device handle failed with an error that means the device
// has gone (Linux: ERROR_DEVICE_NOT_CONNECTED, what the POSIX layer gives for a hang-up;
// Windows: also what a removed USB device gives kernel32 callers). ERROR_OPERATION_ABORTED
// counts only when the caller says no cancel of ours caused it.
bool is_line_gone(sys::DWORD error, bool cancelled_by_us);

// Sets the RS-485 direction control the mapping line asks for (rs485=) on a device just
// opened, at the open and at every reconnect: true, or false with the last error
// (ERROR_INVALID_PARAMETER where the driver cannot do it) and the reason set; the caller
// closes the device then. Linux: the driver's own mode, or the library's RTS toggle
// (posix/rs485.hpp); Windows: the driver's RTS toggle for either (rts_toggle.hpp).
bool set_direction(sys::HANDLE device, const mapped::Rs485& rs485, const char* target);

// The DCB a SetCommState gives the device on a port with direction control: Windows keeps
// the driver's RTS toggle in it; Linux changes nothing (the direction is not in the DCB).
void keep_direction(const mapped::Rs485& rs485, sys::DCB* dcb);

// True when the device is known to be gone without a transfer to find it (Linux: the tty
// has hung up; Windows: the driver refuses to report the line's state with such an error).
bool has_gone(sys::HANDLE device);

#ifndef _WIN32
// Linux: ReadFile on a device handle, ended also as soon as the bytes read are a whole reply by
// its length field (common/reply_length.hpp), by the device's read timing otherwise: the
// reply read of a port mapped with reply=length. Bytes that come in the same burst as the
// reply's last one count, as for any read.
sys::BOOL read_reply(sys::HANDLE device, void* buffer, sys::DWORD count, sys::DWORD* done,
                     sys::OVERLAPPED* overlapped);
#endif

}  // namespace vakor::serial
