#include "drivers.hpp"

#include <iterator>

namespace vakor::line {
namespace {

// QEMU's 16550A traces each programming of its divisor and line control register as one
// line: the rate baud_base / divisor, parity, data bits, stop bits.
std::vector<std::string> uart_oracle(const Programmed& s) {
    return {"serial_update_parameters baudrate=" + std::to_string(s.baud) + " parity='" + s.parity +
            "' data=" + std::to_string(s.data_bits) + " stop=" + std::to_string(s.stop_bits)};
}

// QEMU's FT232B traces the rate and the data format as two control requests.
std::vector<std::string> ftdi_oracle(const Programmed& s) {
    return {"usb_serial_set_baud baud rate " + std::to_string(s.baud),
            std::string("usb_serial_set_data parity ") + s.parity + ", data bits " +
                std::to_string(s.data_bits) + ", stop bits " + std::to_string(s.stop_bits)};
}

const Driver drivers[] = {
    // A pseudo-terminal pair on the host: no line at all (the far end's own pty).
    {"pty", nullptr, nullptr, nullptr},
    // serial8250 on the machine's second UART (an emulated 16550A); its far end is the
    // third UART, through the rig's relay, which can stop reading the library's side.
    {"8250", uart_oracle, "8250", nullptr},
    // ftdi_sio on the emulated FT232B; its far end is the fourth UART, through the relay.
    // Never held: QEMU writes the FTDI chip's bytes to its socket blocking, and a socket
    // nobody reads freezes the whole machine. Closing the socket unplugs the adapter.
    {"ftdi_sio", ftdi_oracle, nullptr, "ftdi_sio"},
    // cdc-acm on dummy_hcd; its far end is g_serial's ttyGS0 in the same machine, which
    // cannot see the line coding: no trace.
    {"cdc_acm", nullptr, nullptr, nullptr},
    // Anything else: real hardware, or a driver with no entry of its own.
    {"other", nullptr, nullptr, nullptr},
};

}  // namespace

const Driver& driver_named(const std::string& name) {
    for (const Driver& d : drivers)
        if (name == d.name) return d;
    return drivers[std::size(drivers) - 1];
}

}  // namespace vakor::line
