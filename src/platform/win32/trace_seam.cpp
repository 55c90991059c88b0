// SPDX-License-Identifier: MIT
// The call trace's seam on Windows: kernel32 alone, so that the module still imports only
// KERNEL32.dll and msvcrt.dll and still loads on Windows 7.
#include "platform/trace_seam.hpp"

#include <errno.h>

#include <atomic>
#include <cstring>

#include "platform/mapped/mapped.hpp"
#include "platform/platform.hpp"
#include "platform/win32/device_names.hpp"

namespace vakor::sys::trace_seam {

namespace {

// The debugger's output has no handle: a value no handle has stands for it (handles are
// multiples of 4).
constexpr Destination kDebugOutput = 1;

using PreciseTime = void(WINAPI*)(LPFILETIME);
// GetSystemTimePreciseAsFileTime where kernel32 has it (Windows 8 on), looked up once at run
// time: linking it would keep the module from loading on Windows 7.
constinit std::atomic<PreciseTime> g_precise_time{nullptr};
constinit std::atomic<bool> g_precise_time_looked_up{false};

PreciseTime precise_time() {
    if (!g_precise_time_looked_up.load(std::memory_order_acquire)) {
        const HMODULE kernel32 = ::GetModuleHandleA("kernel32.dll");
        const FARPROC found =
            kernel32 != nullptr ? ::GetProcAddress(kernel32, "GetSystemTimePreciseAsFileTime") : nullptr;
        g_precise_time.store(reinterpret_cast<PreciseTime>(reinterpret_cast<void*>(found)),
                             std::memory_order_relaxed);
        g_precise_time_looked_up.store(true, std::memory_order_release);
    }
    return g_precise_time.load(std::memory_order_relaxed);
}

HANDLE as_handle(Destination destination) {
    return reinterpret_cast<HANDLE>(destination);
}

}  // namespace

bool read_switch(char* buffer, std::size_t capacity) {
    const DWORD size = ::GetEnvironmentVariableA("VAKOR_TRACE", buffer, static_cast<DWORD>(capacity));
    // 0: unset or empty; capacity or more: the buffer is too small (the size needed comes back).
    return size > 0 && size < capacity;
}

Destination open_standard_error() {
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return kNoDestination;
    return reinterpret_cast<Destination>(handle);
}

Destination open_debug_output() {
    return kDebugOutput;
}

Destination open_file(const char* path) {
    if (is_device_path(path)) return kNoDestination;  // refused before an open can touch it
    // FILE_APPEND_DATA alone: every write goes to the end, also with other writers; the
    // sharing lets them (and a reader) in. The handle is not inherited.
    const HANDLE handle =
        ::CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return kNoDestination;
    // A file on a disk only: no device, pipe or console that a path can also name.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        return kNoDestination;
    }
    return reinterpret_cast<Destination>(handle);
}

void append(Destination destination, const char* text, std::size_t size) {
    if (destination == kDebugOutput) {
        ::OutputDebugStringA(text);  // the text is NUL-terminated
        return;
    }
    DWORD written = 0;
    ::WriteFile(as_handle(destination), text, static_cast<DWORD>(size), &written, nullptr);
}

std::int64_t utc_microseconds() {
    FILETIME time{};
    if (const PreciseTime precise = precise_time(); precise != nullptr) {
        precise(&time);
    } else {
        ::GetSystemTimeAsFileTime(&time);
    }
    // 100 ns units since 1601-01-01; 11644473600 s lie between 1601 and 1970.
    const std::uint64_t ticks = std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / 10) - 11'644'473'600'000'000;
}

std::int64_t monotonic_nanoseconds() {
    LARGE_INTEGER count{};
    LARGE_INTEGER frequency{};
    ::QueryPerformanceCounter(&count);
    ::QueryPerformanceFrequency(&frequency);
    const std::int64_t per_second = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
    // Whole seconds and the rest apart, so that the product cannot overflow.
    return count.QuadPart / per_second * 1'000'000'000 +
           count.QuadPart % per_second * 1'000'000'000 / per_second;
}

std::uint32_t process_id() {
    return ::GetCurrentProcessId();
}

std::uint32_t thread_id() {
    return ::GetCurrentThreadId();
}

void yield_thread() {
    ::SwitchToThread();
}

ErrorState save_error_state() {
    return ErrorState{errno, ::GetLastError()};
}

void restore_error_state(const ErrorState& state) {
    errno = state.error_number;
    ::SetLastError(state.last_error);
}

Reconnect take_reconnect(std::int32_t port) {
    const mapped::ReconnectNote note = mapped::take_reconnect_note(handle_from_int(port));
    return Reconnect{note.reconnected, note.failed, note.failure};
}

}  // namespace vakor::sys::trace_seam
