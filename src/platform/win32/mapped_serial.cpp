// SPDX-License-Identifier: MIT
// What a mapped serial port needs of the Windows layer (serial/device.hpp): its target
// opened as a device with kernel32, and which errors mean that the device has gone.
#include "platform/platform.hpp"
#include "platform/reason.hpp"
#include "platform/serial/device.hpp"
#include "platform/serial/rts_toggle.hpp"
#include "platform/win32/device_path.hpp"

namespace vakor::serial {

using namespace sys;

namespace {

// What a USB serial adapter's driver gives kernel32 callers once the adapter has been
// removed: its handle stays, and every operation on it fails with one of these (usbser,
// FTDI's and other makers' drivers differ in which), until it is closed.
constexpr DWORD kErrorBadCommand = 22;       // ERROR_BAD_COMMAND: the device does not recognise the command
constexpr DWORD kErrorNoSuchDevice = 433;    // ERROR_NO_SUCH_DEVICE: a device that does not exist was named
constexpr DWORD kErrorDeviceRemoved = 1617;  // ERROR_DEVICE_REMOVED: the device has been removed
// What Wine gives for a serial port whose line hung up (its pseudo-terminal's other end
// closed): reads end with ERROR_BROKEN_PIPE, GetCommState and the rest fail with
// ERROR_NOT_READY. A Windows driver whose device is not ready gives the latter too.
constexpr DWORD kErrorNotReady = 21;     // ERROR_NOT_READY: the device is not ready
constexpr DWORD kErrorBrokenPipe = 109;  // ERROR_BROKEN_PIPE: the other end has closed

}  // namespace

HANDLE open_device(const char* target) {
    // The target is a device name (the mapping reader refuses a path separator in it),
    // opened as \\.\TARGET as CreateFileA opens an unmapped port, with the library's flags,
    // and never looked up in the mapping: `COM3 serial:COM3` opens the device COM3.
    char path[sys::kDevicePathCapacity];
    if (!sys::make_device_path(target, path)) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
}

bool set_direction(HANDLE device, const mapped::Rs485& rs485, const char* target) {
    // Windows has no RS-485 mode of its own to ask for: both modes are the driver's toggle.
    // A driver without it (Wine's serial layer: ERROR_NOT_SUPPORTED) fails the open as a
    // Linux driver without an RS-485 mode does: -1036, with the driver's error in the reason.
    if (rs485.mode == mapped::Direction::None || set_rts_toggle(device)) return true;
    const DWORD error = ::GetLastError();
    sys::reason::set(target);
    sys::reason::append(": the driver refused its RTS toggle (SetCommState with RTS_CONTROL_TOGGLE: error ");
    sys::reason::append_number(error);
    sys::reason::append("), which rs485= needs; a USB RS-485 adapter switches direction itself: map it without rs485=");
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

void keep_direction(const mapped::Rs485& rs485, DCB* dcb) {
    if (rs485.mode != mapped::Direction::None) keep_rts_toggle(dcb);
}

bool is_line_gone(DWORD error, bool cancelled_by_us) {
    switch (error) {
        case ERROR_DEVICE_NOT_CONNECTED:  // 1167
        case kErrorBadCommand:            // 22
        case ERROR_ACCESS_DENIED:         // 5
        case ERROR_GEN_FAILURE:           // 31
        case kErrorDeviceRemoved:         // 1617
        case kErrorNoSuchDevice:          // 433
        case ERROR_FILE_NOT_FOUND:        // 2
        case kErrorNotReady:              // 21 (Wine)
        case kErrorBrokenPipe:            // 109 (Wine)
            return true;
        case ERROR_OPERATION_ABORTED:  // 995: the driver ended the transfer itself
            return !cancelled_by_us;
        default:
            return false;
    }
}

bool has_gone(HANDLE device) {
    // ClearCommError asks the driver for the line's state without sending anything; on a
    // removed adapter it fails like every other operation.
    DWORD errors = 0;
    COMSTAT status{};
    return !::ClearCommError(device, &errors, &status) && is_line_gone(::GetLastError(), false);
}

}  // namespace vakor::serial
