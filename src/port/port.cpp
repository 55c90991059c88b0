// SPDX-License-Identifier: MIT
#include "port/port.hpp"

#include "VakorDLL.h"
#include "interface/errors.hpp"

namespace vakor {

using namespace sys;

namespace {
constexpr DWORD kReadIntervalMs = 50;
}  // namespace

std::int32_t ApplyDefaultTimeouts(HANDLE port) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = kReadIntervalMs;
    return sys::SetCommTimeouts(port, &timeouts) ? 0 : VAKOR_E_PORT_UNAVAILABLE;
}

std::int32_t open_serial_port(const char* name, std::uint32_t baud_rate, std::uint8_t parity,
                              std::uint8_t stop_bits, std::uint8_t data_bits, bool* failed) {
    // A failure's result may be positive (a platform error number), as a handle is.
    if (failed != nullptr) *failed = true;
    if (!is_valid_port_name(name)) return VAKOR_E_PORT_NAME;

    HANDLE port = sys::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
    if (port == INVALID_HANDLE_VALUE) return MapSystemError();

    // Each failing step maps the platform's error before anything else can change it,
    // then the device is closed again: no failed open leaves it open.
    std::int32_t failure = 0;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!sys::GetCommState(port, &dcb)) {
        failure = MapSystemError();
    } else {
        dcb.BaudRate = baud_rate;
        dcb.Parity = parity;
        dcb.StopBits = stop_bits;
        dcb.ByteSize = data_bits;
        if (!sys::SetCommState(port, &dcb)) {
            failure = MapSystemError();
        } else if (ApplyDefaultTimeouts(port) != 0) {
            failure = MapSystemError();  // the platform's error, not ApplyDefaultTimeouts' -1033
        }
    }
    if (failure != 0) {
        sys::CloseHandle(port);
        return failure;
    }
    if (failed != nullptr) *failed = false;
    return handle_to_int(port);
}

std::int32_t close_serial_port(std::int32_t port) {
    return sys::CloseHandle(handle_from_int(port)) ? 0 : MapSystemError();
}

}  // namespace vakor
