// SPDX-License-Identifier: MIT
// The port name check: which names an open can reach. A leaf, used by the port code and by
// the port mapping's reader (also where that is linked into the vakor tool alone).
#pragma once

namespace vakor {

// True for "COM" followed by a decimal number from 1 to 256, read as read_decimal reads
// it (so "COM 7" and "COM1x" pass; "com1", "COM-3" and an overflowing number do not).
bool is_valid_port_name(const char* name);

}  // namespace vakor
