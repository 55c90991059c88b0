# SPDX-License-Identifier: MIT
# Toolchain: the Linux library for 64-bit ARM boards (aarch64-linux-gnu, Debian's arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VAKOR_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
