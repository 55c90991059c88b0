// SPDX-License-Identifier: MIT
// The driver's own RS-485 direction control: the UART's driver switches RTS around each
// transmit itself (TIOCSRS485 with SER_RS485_ENABLED), so that a transceiver on the UART
// talks only while the UART sends. Set, read back (TIOCGRS485) and compared; the mode found
// before is kept, to be put back as found. A driver without such a mode (ENOTTY: every USB
// serial driver, a PC's 16550; TIOCGRS485 alone succeeds on any 8250 port, so only the set
// tells) is refused: nothing falls back to anything else.
#pragma once

#include <cstdint>

#include "platform/platform.hpp"

namespace vakor::posix {

// What the driver is asked for.
struct Rs485Mode {
    // The logical level of RTS while sending (SER_RS485_RTS_ON_SEND), the other one after
    // (SER_RS485_RTS_AFTER_SEND). The pin's level is the driver's: for the same flag the
    // PL011's driver clears its RTS bit, the 8250's sets its own.
    bool rts_on_send = true;
    std::uint32_t delay_before_ms = 0;  // RTS switched, then this long before the first byte
    std::uint32_t delay_after_ms = 0;   // after the last byte, this long before RTS goes back
    bool rx_during_tx = false;          // the receiver stays on while sending (hears its own bytes)
};
inline constexpr std::uint32_t kRs485LongestDelayMs = 100;  // the kernel's own clamp

// The driver's RS-485 state as found, the kernel's struct serial_rs485 as it came back
// (32 bytes; kept whole, so that what the library does not know is put back too).
struct Rs485Found {
    std::uint32_t words[8] = {};
};

enum class Rs485Outcome : std::uint8_t {
    Set,         // the driver took the mode and reads it back as asked
    NoMode,      // the driver has no RS-485 mode (ENOTTY)
    NotAsAsked,  // it read back something else (an option it lacks): put back as found
    Failed,      // another error: errno kept in the last error
    BadOption,   // a delay above kRs485LongestDelayMs: nothing asked of the driver
};

// Asks the driver for its RS-485 mode on the open descriptor. The state found is written to
// *found first (whatever the outcome, when TIOCGRS485 answers), for put_back_rs485. On any
// outcome but Set the driver is left as found. The last error: ERROR_INVALID_PARAMETER for
// NoMode, NotAsAsked and BadOption (a refusal of the setting, as a rate the driver cannot
// run), the errno's Win32 error for Failed.
Rs485Outcome set_rs485(int fd, const Rs485Mode& mode, Rs485Found* found);

// Puts the state found back; false with the last error set when the driver refuses.
bool put_back_rs485(int fd, const Rs485Found& found);

// The driver's current state: flags (SER_RS485_*) and the two delays; false when it has
// no RS-485 state to report (ENOTTY) or fails.
struct Rs485State {
    std::uint32_t flags = 0;
    std::uint32_t delay_before_ms = 0;
    std::uint32_t delay_after_ms = 0;
};
bool get_rs485(int fd, Rs485State* state);

}  // namespace vakor::posix
