// The host services of host.hpp on Linux and other POSIX systems: clock, yield, events.
#include <sched.h>

#include <ctime>

#include "platform/net/host.hpp"
#include "platform/posix/handles.hpp"

namespace vakor::net {

Nanos now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void yield_thread() {
    sched_yield();
}

void set_event(sys::HANDLE event, bool signalled) {
    if (posix::EventSlot* slot = posix::find_event(event)) slot->signalled = signalled;
}

}  // namespace vakor::net
