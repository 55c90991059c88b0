// SPDX-License-Identifier: MIT
// RS-485 direction control on a port of this layer, for a mapped serial port whose line asks
// for it (mapping.hpp: rs485=kernel, rs485=toggle).
//
// Kernel mode hands the switching to the driver (rs485.hpp: set, read back and compared;
// what the driver had is kept and put back at the close). A driver without the mode
// (every USB serial driver, the PC's 16550) fails the open with the reason: never a silent
// fall-back to the toggle.
//
// The toggle is the library's own: each write raises RTS to its sending level (TIOCMBIS or
// TIOCMBIC), waits delay-before, writes, waits for the output queue and then for the
// transmitter to be empty (TIOCSERGETLSR, TIOCSER_TEMT; bounded by the write's wire time,
// since some drivers never report it), waits delay-after, and puts RTS back
// (transfers.cpp). A driver whose RTS cannot be switched (a pseudo-terminal) fails the open.
#pragma once

#include "platform/mapped/mapping.hpp"
#include "platform/platform.hpp"
#include "platform/posix/handles.hpp"

namespace vakor::posix {

// Sets the direction control on a port just opened. False with ERROR_INVALID_PARAMETER
// and the reason ("PATH: this driver has no RS-485 mode ...") when the driver cannot; the
// caller closes the port then (the close puts back what was changed).
bool set_direction(sys::HANDLE handle, const mapped::Rs485& options, const char* path);

// Puts the driver's RS-485 mode back as the open found it, before the close.
void put_back_direction(Port& port);

// The toggle's RTS: at its level for sending (true) or for receiving. False (errno set)
// when the driver refuses.
bool set_rts_sending(const Port& port, bool sending);

// Whether the transmitter has sent its last bit: Yes, No, or Unknown when the driver does
// not say (TIOCSERGETLSR refused).
enum class Empty : std::uint8_t { Yes, No, Unknown };
Empty transmitter_empty(const Port& port);

}  // namespace vakor::posix
