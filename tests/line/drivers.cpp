// SPDX-License-Identifier: MIT
#include "drivers.hpp"

#include <cstdio>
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

// QEMU's PL011 on the virt board: 24 MHz (the device tree's apb-pclk, `-M virt,dumpdtb=`).
// Its trace prints the divisors as written, and a rate of 0 (the clock is not wired to the
// model there): the line runs 4 * clock / (IBRD * 64 + FBRD).
constexpr std::uint64_t kVirtPl011Clock = 24'000'000;

// The quot amba-pl011 sets for a rate: round(4 * clock / rate).
std::uint64_t pl011_quot(std::uint32_t rate) {
    return (4 * kVirtPl011Clock + rate / 2) / rate;
}

// The divisors (IBRD, FBRD written, then pl011_baudrate_change) and the line control
// register (0x2c: FIFO enabled, word length, parity enable, even, two stop, stick parity).
std::vector<std::string> pl011_oracle(const Programmed& s) {
    const std::uint64_t quot = pl011_quot(s.baud);
    unsigned lcr = 0x10 | static_cast<unsigned>(s.data_bits - 5) << 5;
    if (s.parity != 'N') lcr |= 0x02;
    if (s.parity == 'E' || s.parity == 'S') lcr |= 0x04;
    if (s.parity == 'M' || s.parity == 'S') lcr |= 0x80;
    if (s.stop_bits == 2) lcr |= 0x08;
    char divisors[96];
    std::snprintf(divisors, sizeof divisors,
                  "pl011_baudrate_change new baudrate 0 (clk: 0hz, ibrd: %u, fbrd: %u)",
                  static_cast<unsigned>(quot >> 6), static_cast<unsigned>(quot & 63));
    char control[64];
    std::snprintf(control, sizeof control, "pl011_write addr 0x0000002c value 0x%08x", lcr);
    return {divisors, control};
}

long pl011_rate_in_trace(const std::string& line) {
    unsigned ibrd = 0;
    unsigned fbrd = 0;
    if (std::sscanf(line.c_str(), "pl011_baudrate_change new baudrate %*u (clk: %*uhz, ibrd: %u, fbrd: %u)",
                    &ibrd, &fbrd) != 2)
        return -1;
    const std::uint64_t quot = std::uint64_t{ibrd} * 64 + fbrd;
    return quot == 0 ? -1 : static_cast<long>((4 * kVirtPl011Clock + quot / 2) / quot);
}

// The PL011's data register (0x00) and control register (0x30, RTS bit 11) as written.
char pl011_rs485_in_trace(const std::string& line) {
    unsigned address = 0;
    unsigned value = 0;
    if (std::sscanf(line.c_str(), "pl011_write addr 0x%x value 0x%x", &address, &value) != 2) return 0;
    if (address == 0x00) return 'D';
    if (address == 0x30) return (value & 0x800) != 0 ? '1' : '0';
    return 0;
}

const Driver drivers[] = {
    // A pseudo-terminal pair on the host: no line at all (the far end's own pty). It keeps
    // any rate and frame set, and the library reports them back.
    // A write on one end is in the other's input at once, whole. No modem lines (TIOCMBIS:
    // ENOTTY), nor an RS-485 mode.
    {.name = "pty",
     .oracle = nullptr,
     .rate_in_trace = nullptr,
     .hold_link = nullptr,
     .unplug_link = nullptr,
     .burst_in_one_read = true,
     .rts_switchable = false},
    // serial8250 on the machine's second UART (an emulated 16550A); its far end is the
    // third UART, through the rig's relay, which can stop reading the library's side.
    // The UART runs baud_base / round(baud_base / rate), baud_base 115200 (TIOCGSERIAL):
    // 12345 would run at 12800, 31250 at 28800, 100000 at 115200, nothing above 115200.
    // It frames 5 to 8 bits; QEMU's trace shows mark and space as odd and even.
    {.name = "8250",
     .oracle = uart_oracle,
     .rate_in_trace = nullptr,
     .hold_link = "8250",
     .unplug_link = nullptr,
     .refused_rates = {230400, 12345, 31250, 100000, 250000, 1000000, 2500000, 3000000},
     .refusal_reason = "8250: ",
     .unconfirmed_parity = "MS"},
    // ftdi_sio on the emulated FT232B; its far end is the fourth UART, through the relay.
    // Never held: QEMU writes the FTDI chip's bytes to its socket blocking, and a socket
    // nobody reads freezes the whole machine. Closing the socket unplugs the adapter.
    // The chip (bcdDevice 0x0400) divides 3 MHz by 1, 1.5, or 2 to 16383.875 in eighths:
    // 50 overflows the divisor, 2500000 needs 1.2. It frames 7 or 8 data bits only. QEMU's
    // chip refuses mark and space (real chips take them; the driver reads them back).
    {.name = "ftdi_sio",
     .oracle = ftdi_oracle,
     .rate_in_trace = nullptr,
     .hold_link = nullptr,
     .unplug_link = "ftdi_sio",
     .refused_rates = {50, 2500000},
     .refusal_reason = "ftdi_sio: ",
     .fewest_data_bits = 7,
     .unconfirmed_parity = "MS",
     .latency_timer = true},
    // cdc-acm on dummy_hcd; its far end is g_serial's ttyGS0 in the same machine, which
    // cannot see the line coding: no trace. Any rate and frame is passed on and read back.
    // ttyGS0 open and not read, or closed, holds the line; TCFLSH leaves the URBs in flight
    // queued. Disconnecting the gadget's UDC pulls the cable (ttyACM0 goes); dummy_hcd
    // does not enumerate it again after a reconnect, so g_serial is reloaded to plug it in
    // (removing g_serial itself waits until ttyGS0 is closed).
    {.name = "cdc_acm",
     .oracle = nullptr,
     .rate_in_trace = nullptr,
     .hold_link = nullptr,
     .unplug_link = nullptr,
     .holds_unread = true,
     .flush_leaves_queued = true,
     .unplug_udc = "/sys/class/udc/dummy_udc.0/soft_connect",
     .unplug_module = "g_serial",
     .unplug_module_file = "/rig/modules/g_serial.ko"},
    // A network port: COM1 mapped to ser2net's RFC 2217 accepter, its serial end a pty
    // (line_fixture.hpp). ser2net confirms any rate, and never answers SET-STOPSIZE 3, so
    // one and a half stop bits are refused when the settings' 1 s bound passes.
    {.name = "rfc2217",
     .oracle = nullptr,
     .rate_in_trace = nullptr,
     .hold_link = nullptr,
     .unplug_link = nullptr,
     .any_rate = true,
     .one_and_a_half_refused = true,
     .burst_in_one_read = true},  // ser2net reads its pty's burst whole and sends it in one segment
    // amba-pl011 on the virt board's PL011 (the arm64 machine); its far end is a PCI 16550,
    // through the relay. Never held: QEMU writes the PL011's bytes to its socket blocking.
    // The driver reads back whatever rate it was asked for; it runs 4 * clock / quot
    // (pl011_oracle), within 0.8 % up to baud_base (clock / 16 = 1500000). Above that it
    // keeps the old rate; below 23 baud the 16-bit IBRD overflows (22 would run at 566.9).
    // It frames 5 to 8 bits, mark and space as stick parity (SPS), which the trace shows.
    // It has the kernel's RS-485 mode: with RTS_ON_SEND it clears its control register's
    // RTS bit (nRTS high) while sending and sets it again after the last byte.
    {.name = "pl011",
     .oracle = pl011_oracle,
     .rate_in_trace = pl011_rate_in_trace,
     .hold_link = nullptr,
     .unplug_link = nullptr,
     .refused_rates = {2500000, 3000000, 1500001, 22},
     .edge_rates = {1500000, 1500001, 921600, 23, 22},
     .refusal_reason = "pl011: ",
     .rs485_mode = true,
     .rs485_in_trace = pl011_rs485_in_trace,
     .on_send_clears_rts_bit = true},
    // Anything else: real hardware, or a driver with no entry of its own (pl2303, ch341,
    // cp210x, ...: the library decides by read-back alone).
    {.name = "other",
     .oracle = nullptr,
     .rate_in_trace = nullptr,
     .hold_link = nullptr,
     .unplug_link = nullptr,
     .any_rate = true},
};

}  // namespace

const Driver& driver_named(const std::string& name) {
    for (const Driver& d : drivers)
        if (name == d.name) return d;
    return drivers[std::size(drivers) - 1];
}

}  // namespace vakor::line
