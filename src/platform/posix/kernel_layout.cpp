// SPDX-License-Identifier: MIT
// The kernel's own termios2 interface, held to the numbers that termios2.hpp writes out by
// hand (the two headers cannot meet in one translation unit: termios2.hpp explains why).
// Nothing here is code: the build fails where the target's kernel headers say otherwise,
// which the ARM cross builds check for aarch64 and for 32-bit armhf as well.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cstddef>

static_assert(sizeof(struct termios2) == 44);
static_assert(NCCS == 19);  // kKernelNccs
static_assert(offsetof(struct termios2, c_cc) == 17 && offsetof(struct termios2, c_ispeed) == 36 &&
              offsetof(struct termios2, c_ospeed) == 40);
static_assert(TCGETS2 == 0x802C542A && TCSETS2 == 0x402C542B);
static_assert(CBAUD == 0010017 && BOTHER == 0010000 && CIBAUD == 002003600000);
static_assert(VTIME == 5 && VMIN == 6 && VSTART == 8 && VSTOP == 9);
