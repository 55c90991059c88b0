// SPDX-License-Identifier: MIT
// The kernel's termios2 interface, written out here by hand.
//
// Linux sets any baud rate (standard or not) through struct termios2 and the TCGETS2 /
// TCSETS2 ioctls with BOTHER in c_cflag. glibc's <termios.h> does not offer them, and the
// kernel's <asm/termbits.h>, which does, redefines struct termios and every flag macro of
// <termios.h>: the two headers cannot be included in one translation unit. This file is
// therefore the one place that states the kernel's layout and numbers, in our own names
// (so nothing clashes with either header). The flag bits themselves (ICANON, CSTOPB,
// CMSPAR, ...) have the same values in glibc and in the kernel, and are taken from
// <termios.h>.
//
// The layout below is the asm-generic one used by x86, Arm, AArch64, RISC-V and most
// others; the architectures that lay termios out differently are refused at build time.
#pragma once

#include <sys/ioctl.h>  // _IOR/_IOW (from <asm/ioctl.h>, which does not clash)
#include <termios.h>    // tcflag_t, cc_t, speed_t and the flag bits

#include <cstddef>

#if defined(__alpha__) || defined(__powerpc__) || defined(__sparc__) || defined(__mips__) || defined(__hppa__)
#error "termios2 has another layout on this architecture: add it to termios2.hpp"
#endif

namespace vakor::posix {

inline constexpr int kKernelNccs = 19;  // the kernel's NCCS (glibc's is 32)

struct Termios2 {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[kKernelNccs];
    speed_t c_ispeed;
    speed_t c_ospeed;
};
static_assert(sizeof(Termios2) == 44, "struct termios2 is 44 bytes on asm-generic architectures");
// The same on 32 and 64 bits: nothing in it is a long or a pointer. kernel_layout.cpp holds
// the kernel's own headers to these numbers, in every build (the ARM cross builds too).
static_assert(offsetof(Termios2, c_cc) == 17 && offsetof(Termios2, c_ispeed) == 36 &&
              offsetof(Termios2, c_ospeed) == 40);

inline constexpr unsigned long kTcgets2 = _IOR('T', 0x2A, Termios2);
inline constexpr unsigned long kTcsets2 = _IOW('T', 0x2B, Termios2);
static_assert(kTcgets2 == 0x802C542A && kTcsets2 == 0x402C542B, "the size 44 is part of the request number");

// c_cflag: the output rate field, its "rate in c_ospeed" value, and the input rate field
// (0 there means "input rate same as output").
inline constexpr tcflag_t kCbaud = 0010017;
inline constexpr tcflag_t kBother = 0010000;
inline constexpr tcflag_t kCibaud = 002003600000;

// c_cc indices of the kernel's layout.
inline constexpr int kVtime = 5;
inline constexpr int kVmin = 6;
inline constexpr int kVstart = 8;
inline constexpr int kVstop = 9;

}  // namespace vakor::posix
