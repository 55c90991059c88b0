// SPDX-License-Identifier: MIT
// The host services of host.hpp on Windows: clock, yield, thread id, events (the mapping
// file: mapping_file_win32.cpp).
#include "platform/mapped/host.hpp"

namespace vakor::mapped {

Nanos now_ns() {
    LARGE_INTEGER count{};
    LARGE_INTEGER frequency{};
    ::QueryPerformanceCounter(&count);
    ::QueryPerformanceFrequency(&frequency);
    const auto per_second = static_cast<Nanos>(frequency.QuadPart);
    const auto ticks = static_cast<Nanos>(count.QuadPart);
    return ticks / per_second * 1'000'000'000 + ticks % per_second * 1'000'000'000 / per_second;
}

void yield_thread() {
    ::SwitchToThread();
}

std::uintptr_t current_thread() {
    return ::GetCurrentThreadId();
}

void set_event(sys::HANDLE event, bool signalled) {
    if (signalled) {
        ::SetEvent(event);
    } else {
        ::ResetEvent(event);
    }
}

}  // namespace vakor::mapped
