// What each driver the line suite runs on is expected to do: one entry per driver, in
// drivers.cpp, with the driver facts each expectation rests on stated beside it.
#pragma once

#include <string>

namespace vakor::line {

struct Driver {
    const char* name;  // as VAKOR_LINE_DRIVER names it
    // The virtual machine's trace of what the chip was programmed with, when the rig has
    // one for this driver: the prefix of its trace lines ("serial_update_parameters",
    // "usb_serial_set_"); nullptr for none.
    const char* oracle;
    // The rig can hold the line: the far end stops taking bytes and the library's output
    // stays queued (a relay that stops reading; the USB serial emulation would freeze the
    // whole machine instead).
    bool can_hold;
};

// The entry for `name`; an unknown name (real hardware, a driver with no entry) gets the
// entry "other", whose expectations hold for any line.
const Driver& driver_named(const std::string& name);

}  // namespace vakor::line
