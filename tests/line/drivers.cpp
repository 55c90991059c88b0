#include "drivers.hpp"

#include <cstring>
#include <iterator>

namespace vakor::line {
namespace {

const Driver drivers[] = {
    // A pseudo-terminal pair on the host: no line at all (the fixture's own pty).
    {"pty", nullptr, false},
    // serial8250 on the machine's second UART (an emulated 16550A), its far end the third
    // UART through the rig's relay, which can stop reading.
    {"8250", "serial_update_parameters", true},
    // ftdi_sio on the emulated FT232B, its far end the fourth UART through the relay. A
    // held FTDI chardev freezes the emulator: never held.
    {"ftdi_sio", "usb_serial_set_", false},
    // cdc-acm on dummy_hcd, its far end g_serial's ttyGS0 in the same machine: no oracle
    // (the device end cannot see the line coding); ttyGS0 not read holds the line.
    {"cdc_acm", nullptr, false},
    // Anything else: real hardware, or a driver with no entry of its own.
    {"other", nullptr, false},
};

}  // namespace

const Driver& driver_named(const std::string& name) {
    for (const Driver& d : drivers)
        if (name == d.name) return d;
    return drivers[std::size(drivers) - 1];
}

}  // namespace vakor::line
