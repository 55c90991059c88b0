// SPDX-License-Identifier: MIT
// Windows' RS-485 direction control: the serial driver's own RTS toggle. With fRtsControl
// RTS_CONTROL_TOGGLE in its DCB the driver raises RTS while bytes are queued or on the
// wire and drops it once they are sent, where the driver supports it. A mapped serial
// port with rs485=toggle or rs485=kernel asks for it at the open and at every reconnect;
// the rest of the DCB stays as the device has it, and every later SetCommState keeps it.
// Written with the platform operations alone (sys::), so that the unit tests run it on
// the scripted fake.
#pragma once

#include "platform/platform.hpp"

namespace vakor::serial {

inline constexpr sys::DWORD kRtsControlToggle = 3;  // RTS_CONTROL_TOGGLE

// The DCB with the driver's RTS toggle, every other field as given.
inline void keep_rts_toggle(sys::DCB* dcb) {
    dcb->fRtsControl = kRtsControlToggle;
}

// Reads the device's DCB and gives it back with the toggle: true, or false with the last
// error of the operation that failed.
inline bool set_rts_toggle(sys::HANDLE device) {
    sys::DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!sys::GetCommState(device, &dcb)) return false;
    keep_rts_toggle(&dcb);
    return sys::SetCommState(device, &dcb) != 0;
}

}  // namespace vakor::serial
