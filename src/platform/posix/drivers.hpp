// SPDX-License-Identifier: MIT
// What the layer knows of particular serial drivers: the settings a driver reads back as
// taken but does not run, worked out from what the driver and its chip are.
//
// Read-back (line.cpp) catches a driver that keeps its old setting; it cannot catch one that
// reports what was asked and runs something else. For the drivers below the layer computes
// what the line will really run and refuses, before anything is set, what a UART at the far
// end would not receive (a rate off by more than 2 %, a frame other than the one asked for).
// Any other driver, or a machine without /sys, is left to read-back alone.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/posix/termios2.hpp"

namespace vakor::posix {

enum class Driver : std::uint8_t {
    Other,       // no rule: read-back alone decides
    Serial8250,  // on-board and PCI UARTs of the 8250/16550 family
    FtdiSio,     // FTDI USB adapters
    Pl011,       // ARM's PL011 (amba-pl011): the own UART of many ARM boards
};

// The driver of a serial device and, for a USB adapter, its chip's release number.
struct DriverInfo {
    Driver driver = Driver::Other;
    std::uint16_t bcd_device = 0;  // the USB device descriptor's bcdDevice; 0: not known
};

// Looks the character device up in /sys (its driver's name, and bcdDevice for an FTDI
// adapter). Reads a few small files into stack buffers; Other when anything is missing.
DriverInfo identify_driver(dev_t device);

// True when a rate run as `run` is within the 2 % that a UART receiving it tolerates.
bool rate_within_tolerance(std::uint32_t wanted, std::uint32_t run);

// The rate an 8250-family UART runs when asked for `rate`, with the given baud_base (its
// clock / 16, from TIOCGSERIAL); 0 when its divisor cannot be set for it.
std::uint32_t uart8250_rate(std::uint32_t baud_base, std::uint32_t rate);

// The rate a PL011 runs when asked for `rate`, with the given baud_base (its clock / 16,
// from TIOCGSERIAL); 0 when its divisor cannot be set for it.
std::uint32_t pl011_rate(std::uint32_t baud_base, std::uint32_t rate);

// The rate an FTDI chip of the given bcdDevice runs when asked for `rate`; 0 when it has no
// divisor for it.
std::uint32_t ftdi_rate(std::uint16_t bcd_device, std::uint32_t rate);

// True when the driver would read `wanted` back as set but run the line otherwise. Asks the
// driver (TIOCGSERIAL) where the rule needs a fact of the port; nothing is changed.
bool driver_refuses(const DriverInfo& info, int fd, const Termios2& wanted);

}  // namespace vakor::posix
