// SPDX-License-Identifier: MIT
// What each driver the line suite runs on is expected to do: one entry per driver, in
// drivers.cpp, with the driver facts each expectation rests on stated beside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vakor::line {

// A setting as a chip is programmed with it.
struct Programmed {
    std::uint32_t baud;
    int data_bits;
    char parity;    // N O E M S
    int stop_bits;  // 1 or 2
};

struct Driver {
    const char* name;  // as VAKOR_LINE_DRIVER names it
    // The lines of the rig's trace (Rig::trace_since) that show the chip programmed with
    // a setting; nullptr when the rig has no trace of this driver's chip.
    std::vector<std::string> (*oracle)(const Programmed& setting);
    // The rate one line of that trace shows the chip programmed with, -1 for a line that
    // shows none; nullptr: the trace prints the rate ("baudrate=N", "baud rate N").
    long (*rate_in_trace)(const std::string& line);
    // The rig's link whose library side the relay can hold (stop reading, so that the
    // library's output stays queued); nullptr for none.
    const char* hold_link;
    // The rig's link the relay can unplug (close the adapter's socket: the USB device
    // goes away, and comes back when plugged); nullptr for none.
    const char* unplug_link;
    // Of the rates the settings cases try at 8N1, those the library refuses on this driver
    // (the rest it applies); `any_rate`: each may go either way (a driver with no entry).
    std::vector<std::uint32_t> refused_rates = {};
    // Rates at this driver's own limits, tried beside the settings cases' own.
    std::vector<std::uint32_t> edge_rates = {};
    bool any_rate = false;
    // How the reason of a refused setting starts when the layer's rule for this driver
    // refused it ("8250: 31250 would run at 28800 ..."); "" where any reason will do.
    const char* refusal_reason = "";
    // The fewest data bits the driver frames (5 to 8 are asked for).
    int fewest_data_bits = 5;
    // Parity letters whose programming the trace cannot confirm (the emulation's limits).
    const char* unconfirmed_parity = "";
    // The line holds when the far end, a tty of this machine, is open and not read.
    bool holds_unread = false;
    // Discarding queued output leaves some queued (USB transfers in flight): only a
    // hang-up, which needs CAP_SYS_ADMIN, keeps the close from waiting on the line.
    bool flush_leaves_queued = false;
    // The driver's low-latency mode shows as its adapter's latency_timer in /sys.
    bool latency_timer = false;
    // One and a half stop bits are refused (-1036) though the frame is valid.
    bool one_and_a_half_refused = false;
    // The driver has the kernel's RS-485 mode (TIOCSRS485 takes SER_RS485_ENABLED); where
    // it has not, the set fails with ENOTTY.
    bool rs485_mode = false;
    // What one line of the rig's trace shows of a transmit in RS-485 mode: 'D' a data byte
    // written, '1' / '0' the chip's RTS bit written set / clear, 0 anything else; nullptr:
    // the trace cannot show it.
    char (*rs485_in_trace)(const std::string& line) = nullptr;
    // With SER_RS485_RTS_ON_SEND the driver clears the chip's RTS bit while sending (the
    // PL011's); otherwise it sets it (the 8250's).
    bool on_send_clears_rts_bit = false;
    // What the far end writes in one write reaches the library in one read: bytes sent
    // right after a reply are in when the reply's last byte is (a UART's driver hands the
    // bytes over as its FIFO fills or times out, so whether they are depends on the chip).
    bool burst_in_one_read = false;
    // A USB gadget in this machine whose cable can be pulled (root only): its UDC's
    // soft_connect file, and the gadget module reloaded (from the rig's module directory)
    // to plug it in again; nullptr for none.
    const char* unplug_udc = nullptr;
    const char* unplug_module = nullptr;
    const char* unplug_module_file = nullptr;
    // The library can switch the line's RTS (TIOCMBIS/TIOCMBIC), as the RTS toggle does.
    bool rts_switchable = true;
};

// The entry for `name`; an unknown name (real hardware, a driver with no entry) gets the
// entry "other", whose expectations hold for any line.
const Driver& driver_named(const std::string& name);

}  // namespace vakor::line
