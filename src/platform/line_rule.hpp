// The line settings every port takes, serial or network: one rule for all platform layers.
#pragma once

#include "platform/platform.hpp"

namespace vakor::sys {

// The settings Windows' serial driver takes: a rate (never 0), 5 to 8 data bits, parity 0
// to 4, one or two stop bits, and one and a half only with 5 data bits (two with 5 data
// bits is refused, as Windows refuses it).
constexpr bool is_valid_line(DWORD baud, BYTE size, BYTE parity, BYTE stop) {
    if (baud == 0 || size < 5 || size > 8 || parity > SPACEPARITY) return false;
    switch (stop) {
        case ONESTOPBIT:
            return true;
        case ONE5STOPBITS:
            return size == 5;
        case TWOSTOPBITS:
            return size != 5;
        default:
            return false;
    }
}

}  // namespace vakor::sys
