# SPDX-License-Identifier: MIT
# Cross-compiling the Linux library, its tools and its test programs for an ARM board with
# Debian's cross compilers (scripts/deps arm). The two toolchain files set
# VAKOR_CROSS_TRIPLE and CMAKE_SYSTEM_PROCESSOR, then include this.
#
# Nothing built here runs on this machine: GoogleTest is built from Debian's sources
# (/usr/src/googletest) for the target, the test programs are built but not registered
# with ctest, and the line rig runs them in an emulated ARM machine (tests/line/run-guest).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${VAKOR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VAKOR_CROSS_TRIPLE}-g++)

# Headers and libraries from the cross sysroot only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VAKOR_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
