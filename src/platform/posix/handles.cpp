// SPDX-License-Identifier: MIT
#include "platform/posix/handles.hpp"

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/mapped/mapped.hpp"
#include "platform/posix/errors.hpp"
#include "platform/posix/line.hpp"
#include "platform/posix/direction.hpp"

namespace vakor::posix {

using namespace sys;

static_assert(kLastPortHandle < mapped::kFirstMappedHandle, "mapped handles have a range of their own");

namespace {

std::mutex g_port_mutex;
Port g_ports[kPortSlots];
std::uintptr_t g_next_port_handle = kFirstPortHandle;  // guarded by g_port_mutex

std::mutex g_event_mutex;
EventSlot g_events[kEventSlots];
std::uint16_t g_free_events[kEventSlots];   // a stack of freed slot numbers
std::size_t g_free_count = 0;               // guarded by g_event_mutex
std::atomic<std::size_t> g_events_used{0};  // slots ever handed out (the scan's end)

// initial-exec, as the last error (errors.cpp): no allocation at a thread's first use.
thread_local char t_thread_token __attribute__((tls_model("initial-exec"))) = 0;

Port* port_slot(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value < kFirstPortHandle || value > kLastPortHandle) return nullptr;
    Port* port = &g_ports[value % kPortSlots];
    return port->handle == value ? port : nullptr;
}

// The last reference has gone: a real line is let go of so that the close does not wait
// on it; TIOCNXCL (TIOCEXCL would outlive our close while another process holds the tty,
// and lock out the next non-root open), then the descriptors (the flock goes with them),
// then the entry is free.
void tear_down(Port* port) {
    put_back_direction(*port);
    if (!port->is_pty) let_go_of_line(*port);
    ioctl(port->fd, TIOCNXCL);
    close(port->fd);
    close(port->wake_fd);
    std::lock_guard lock(g_port_mutex);
    port->fd = -1;
    port->wake_fd = -1;
    port->handle = 0;
}

}  // namespace

Nanos char_time(const LineSettings& line) {
    // start bit + data bits + parity bit + stop bits, in half bits (one and a half stop bits).
    Nanos half_bits = 2 + 2 * Nanos{line.size} + (line.parity != NOPARITY ? 2 : 0);
    half_bits += line.stop == ONESTOPBIT ? 2 : line.stop == ONE5STOPBITS ? 3 : 4;
    const Nanos baud = line.baud == 0 ? 1 : Nanos{line.baud};
    return half_bits * 1'000'000'000 / (2 * baud);
}

std::mutex& port_mutex() {
    return g_port_mutex;
}

bool is_port_range(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    return value >= kFirstPortHandle && value <= kLastPortHandle;
}

Port* acquire_port(HANDLE handle) {
    {
        std::lock_guard lock(g_port_mutex);
        Port* port = port_slot(handle);
        if (port != nullptr && !port->closed.load(std::memory_order_relaxed)) {
            ++port->refs;
            return port;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

void release_port(Port* port) {
    bool last = false;
    {
        std::lock_guard lock(g_port_mutex);
        last = --port->refs == 0;
    }
    if (last) tear_down(port);  // refs reach 0 only after close_port dropped the table's
}

HANDLE add_port(int fd, int wake_fd, const OpenedLine& opened) {
    std::lock_guard lock(g_port_mutex);
    // The next unused number whose slot is free; numbers skipped here are never used.
    for (std::size_t tries = 0; tries < kPortSlots; ++tries) {
        if (g_next_port_handle > kLastPortHandle) break;
        const std::uintptr_t value = g_next_port_handle++;
        Port& port = g_ports[value % kPortSlots];
        if (port.handle != 0) continue;
        port.fd = fd;
        port.wake_fd = wake_fd;
        port.is_pty = opened.is_pty;
        port.set_low_latency = opened.set_low_latency;
        port.driver = opened.driver;
        port.closed.store(false, std::memory_order_relaxed);
        port.handle = value;
        port.refs = 1;  // the table's own, dropped by close_port
        port.timeouts = COMMTIMEOUTS{};
        port.line = opened.line;
        port.put_back_rs485 = false;
        port.toggle = RtsToggle{};
        return reinterpret_cast<HANDLE>(value);
    }
    SetLastError(kErrorTooManyOpenFiles);
    return nullptr;
}

BOOL close_port(HANDLE handle) {
    Port* port = nullptr;
    {
        std::lock_guard lock(g_port_mutex);
        port = port_slot(handle);
        if (port == nullptr || port->closed.load(std::memory_order_relaxed)) {
            return fail(ERROR_INVALID_HANDLE);
        }
        port->closed.store(true, std::memory_order_release);
    }
    // Wake any thread waiting on the port: its transfer then ends as aborted and drops
    // its reference. The eventfd stays readable: the entry is closed for good.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(port->wake_fd, &one, sizeof one);
    release_port(port);
    return 1;
}

bool is_event_range(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    return value >= kFirstEventHandle && value - kFirstEventHandle < kEventSlots;
}

HANDLE new_event() {
    std::size_t index = 0;
    {
        std::lock_guard lock(g_event_mutex);
        if (g_free_count > 0) {
            index = g_free_events[--g_free_count];
        } else {
            index = g_events_used.load(std::memory_order_relaxed);
            if (index == kEventSlots) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            g_events_used.store(index + 1, std::memory_order_release);
        }
        EventSlot& slot = g_events[index];
        slot.signalled = false;
        slot.kind = Kind::None;
        slot.creator.store(this_thread_token(), std::memory_order_relaxed);
        slot.in_use.store(true, std::memory_order_release);
    }
    return reinterpret_cast<HANDLE>(kFirstEventHandle + index);
}

EventSlot* find_event(HANDLE handle) {
    if (!is_event_range(handle)) return nullptr;
    EventSlot* slot = &g_events[reinterpret_cast<std::uintptr_t>(handle) - kFirstEventHandle];
    return slot->in_use.load(std::memory_order_acquire) ? slot : nullptr;
}

bool is_own_event(HANDLE handle) {
    const EventSlot* slot = find_event(handle);
    return slot != nullptr && slot->creator.load(std::memory_order_relaxed) == this_thread_token();
}

void free_event(EventSlot* slot) {
    std::lock_guard lock(g_event_mutex);
    slot->in_use.store(false, std::memory_order_release);
    g_free_events[g_free_count++] = static_cast<std::uint16_t>(slot - g_events);
}

EventSlot* events_begin() {
    return g_events;
}
EventSlot* events_end() {
    return g_events + g_events_used.load(std::memory_order_acquire);
}

const void* this_thread_token() {
    return &t_thread_token;
}

}  // namespace vakor::posix
