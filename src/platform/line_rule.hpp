// SPDX-License-Identifier: MIT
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

// Why is_valid_line refuses the settings, in words for the reason of a failure; null when it
// takes them.
constexpr const char* line_refusal(DWORD baud, BYTE size, BYTE parity, BYTE stop) {
    if (baud == 0) return "a baud rate of 0";
    if (size < 5 || size > 8) return "data bits other than 5 to 8";
    if (parity > SPACEPARITY) return "a parity code other than 0 to 4";
    if (stop > TWOSTOPBITS) return "a stop-bit code other than 0 to 2";
    if (stop == ONE5STOPBITS && size != 5) return "one and a half stop bits without 5 data bits";
    if (stop == TWOSTOPBITS && size == 5) return "two stop bits with 5 data bits";
    return nullptr;
}

}  // namespace vakor::sys
