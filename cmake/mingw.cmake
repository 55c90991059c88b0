# SPDX-License-Identifier: MIT
# Cross-compiling the Windows DLL with MinGW-w64 on a Linux host: what the two toolchain
# files share. They set VAKOR_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR, then include this.
# The default (win32 thread model) compilers are used: the library starts no threads.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${VAKOR_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VAKOR_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${VAKOR_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${VAKOR_MINGW_TRIPLE}-dlltool)

# Headers and libraries come from the MinGW-w64 sysroot only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VAKOR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
