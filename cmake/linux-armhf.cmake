# SPDX-License-Identifier: MIT
# Toolchain: the Linux library for 32-bit ARM boards (arm-linux-gnueabihf, Debian's armhf:
# ARMv7, hard float). 32-bit: pointers, long and (with glibc's default) time_t are 4 bytes.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VAKOR_CROSS_TRIPLE arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
