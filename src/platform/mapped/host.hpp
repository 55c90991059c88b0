// SPDX-License-Identifier: MIT
// What the mapped ports need of the host: the clock, a pause for the table's lock, the
// calling thread's id, and the transfer events. Implemented per platform (host_posix.cpp,
// host_win32.cpp).
#pragma once

#include <cstdint>

#include "platform/platform.hpp"

namespace vakor::mapped {

// Nanoseconds on the host's monotonic clock.
using Nanos = std::int64_t;
inline constexpr Nanos kNever = INT64_MAX;

Nanos now_ns();

// Gives the processor to another thread (the table's lock waits with it: it is held only
// for a few loads and stores, never across a system call that can block).
void yield_thread();

// A value that tells the calling thread from every other thread alive: the system's
// thread id (GetCurrentThreadId on Windows, pthread_self elsewhere). Never thread-local
// storage: MinGW builds that as emulated TLS, which allocates at each thread's first use.
std::uintptr_t current_thread();

// Sets or clears the event the caller gave a transfer in its OVERLAPPED (a transfer's
// start clears it; its end sets it), as kernel32 does for a serial port's transfer.
void set_event(sys::HANDLE event, bool signalled);

}  // namespace vakor::mapped
