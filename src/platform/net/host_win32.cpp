// The host services of host.hpp on Windows. The mapping file is not read yet (see
// socket_win32.cpp): every name is a serial port until the Winsock side stands.
#include "platform/net/host.hpp"

namespace vakor::net {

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

void set_event(sys::HANDLE event, bool signalled) {
    if (signalled) {
        ::SetEvent(event);
    } else {
        ::ResetEvent(event);
    }
}

MappingFile open_mapping_file(std::intptr_t*) {
    return MappingFile::Absent;
}
std::ptrdiff_t read_mapping_file(std::intptr_t, char*, std::size_t) {
    return -1;
}
void close_mapping_file(std::intptr_t) {}

}  // namespace vakor::net
