// SPDX-License-Identifier: MIT
// The host services of host.hpp on Linux and other POSIX systems: clock, yield, thread id,
// events.
#include <pthread.h>
#include <sched.h>

#include <ctime>

#include "platform/mapped/host.hpp"
#include "platform/posix/handles.hpp"

namespace vakor::mapped {

Nanos now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void yield_thread() {
    sched_yield();
}

std::uintptr_t current_thread() {
    return static_cast<std::uintptr_t>(pthread_self());
}

void set_event(sys::HANDLE event, bool signalled) {
    if (posix::EventSlot* slot = posix::find_event(event)) slot->signalled = signalled;
}

}  // namespace vakor::mapped
