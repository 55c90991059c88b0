// SPDX-License-Identifier: MIT
// The mapped ports: the handle table, the operations a platform layer forwards here, and
// the one rule for a lost line, the same for every transport: the next transmit's purge
// (PURGE_TXCLEAR) mends it (the network transports within the open's bound, a serial
// device at once) and the transmit goes on; if that fails the purge fails with
// ERROR_DEVICE_NOT_CONNECTED, and the next transmit tries again. Meanwhile a receive ends
// with ERROR_DEVICE_NOT_CONNECTED, a Get reports the last settings, a Set is remembered
// for the reconnect, a close succeeds. Each operation goes on to the port's transport.
#include "platform/mapped/table.hpp"

#include <atomic>
#include <cstring>

#include "platform/line_rule.hpp"
#include "platform/mapped/host.hpp"
#include "platform/mapped/mapped.hpp"
#include "platform/mapped/mapping.hpp"
#include "platform/net/connection.hpp"
#include "platform/reason.hpp"
#include "platform/serial/link.hpp"

namespace vakor::mapped {

namespace {

using namespace sys;

// The table's lock: a flag, constant-initialised, so there is nothing to set up at load.
class SpinLock {
public:
    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) yield_thread();
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_;
};
constinit SpinLock g_lock;

constinit Entry g_entries[kSlots];
constinit std::uintptr_t g_next_handle = kFirstMappedHandle;  // guarded by g_lock

bool in_range(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    return value >= kFirstMappedHandle && value <= kLastMappedHandle;
}

// The entry of a handle still in use (closed or not), under the lock.
Entry* slot_of(HANDLE handle) {
    if (!in_range(handle)) return nullptr;
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    Entry* entry = &g_entries[value % kSlots];
    return entry->handle == value ? entry : nullptr;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return 0;
}

bool is_serial(const Entry& entry) {
    return entry.scheme == Scheme::Serial;
}

// The scheme of an open handle, read under the lock; false when the handle is unknown.
bool scheme_of(HANDLE handle, Scheme* scheme) {
    Guard guard;
    const Entry* entry = slot_of(handle);
    if (entry == nullptr) return false;
    *scheme = entry->scheme;
    return true;
}

// Mends a lost line: true when the port is connected again. The outcome waits for the
// call trace of the transmit.
bool reconnect(Entry& entry) {
    const char* failure = is_serial(entry) ? serial::reconnect(entry) : net::reconnect(entry);
    entry.reconnect = failure == nullptr ? Reconnect::Reconnected : Reconnect::Failed;
    entry.reconnect_failure = failure;
    return failure == nullptr;
}

// An entry of a handle still in the table, closed or not, with a reference of its own.
Entry* acquire_any(HANDLE handle) {
    Guard guard;
    Entry* entry = slot_of(handle);
    if (entry != nullptr) ++entry->refs;
    return entry;
}

// A read on the port's transport; reply: a reply read (reply=length).
BOOL read_on_transport(HANDLE handle, void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped,
                       bool reply) {
    Scheme scheme = Scheme::Rfc2217;
    if (scheme_of(handle, &scheme) && scheme == Scheme::Serial) {
        EntryRef entry(handle);
        if (!entry) return 0;
        return serial::read_file(*entry, buffer, count, done, overlapped, reply);
    }
    return net::read_file(handle, buffer, count, done, overlapped, reply);
}

}  // namespace

void lock_table() {
    g_lock.lock();
}

void unlock_table() {
    g_lock.unlock();
}

Entry& entry_at(std::size_t slot) {
    return g_entries[slot];
}

Entry* acquire(HANDLE handle) {
    {
        Guard guard;
        Entry* entry = slot_of(handle);
        if (entry != nullptr && !entry->closed.load(std::memory_order_relaxed)) {
            ++entry->refs;
            return entry;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

void release(Entry* entry) {
    {
        Guard guard;
        if (--entry->refs > 0) return;
    }
    if (is_serial(*entry)) {
        serial::close_device(*entry);
    } else {
        net::close_connection(*entry);
    }
    Guard guard;
    entry->handle = 0;
    entry->name[0] = '\0';
}

bool is_mapped_handle(HANDLE handle) {
    return in_range(handle);
}

bool open_if_mapped(const char* name, HANDLE* result) {
    static_assert(kSlots <= kLastMappedHandle - kFirstMappedHandle);
    Mapping mapping;
    MappingSource source;
    switch (find_mapping(name, &mapping, &source)) {
        case Lookup::NotMapped:
            return false;
        case Lookup::Mapped:
            break;
        case Lookup::Malformed:
        case Lookup::Unreadable:
            // Never a fall-back to the serial port of the same name: door commands would
            // go to whatever is connected there.
            if (source.problem != nullptr) {
                reason::set(name);
                reason::append(": its mapping line is malformed (");
                reason::append(source.file);
                reason::append(", line ");
                reason::append_number(static_cast<std::int64_t>(source.line));
                reason::append("): ");
                reason::append(source.problem);
            } else {
                reason::set("the port mapping ");
                reason::append(source.file);
                reason::append(" cannot be read: every mapped open fails");
            }
            *result = INVALID_HANDLE_VALUE;
            SetLastError(ERROR_FILE_NOT_FOUND);
            return true;
    }
    *result = INVALID_HANDLE_VALUE;
    const std::size_t name_length = std::strlen(name);
    Entry* entry = nullptr;
    {
        Guard guard;
        for (const Entry& other : g_entries) {
            if (other.handle != 0 && !other.closed.load(std::memory_order_relaxed) &&
                std::strcmp(other.name, name) == 0) {
                reason::set(name);
                reason::append(": in use: already open in this process (one open per mapped name)");
                SetLastError(ERROR_ACCESS_DENIED);  // one open per mapped name in the process
                return true;
            }
        }
        for (std::size_t tries = 0; tries < kSlots && g_next_handle <= kLastMappedHandle; ++tries) {
            const std::uintptr_t value = g_next_handle++;
            Entry& free = g_entries[value % kSlots];
            if (free.handle != 0) continue;
            free.handle = value;
            free.refs = 1;  // the table's own, dropped by close_port
            free.closed.store(false, std::memory_order_relaxed);
            free.scheme = mapping.scheme;
            free.net.socket = net::kNoSocket;
            std::memcpy(free.name, name, name_length + 1);  // a mapped name fits: it came from a line
            entry = &free;
            break;
        }
    }
    if (entry == nullptr) {
        reason::set(name);
        reason::append(": the library's table of mapped ports is full");
        SetLastError(ERROR_FILE_NOT_FOUND);
        return true;
    }
    entry->mapping = mapping;
    entry->source = source;
    entry->net.connected = false;
    entry->net.has_pending = false;
    entry->has_confirmed = false;
    entry->line = Line{mapping.baud, mapping.size, mapping.parity, mapping.stop};
    entry->timeouts = COMMTIMEOUTS{};
    entry->reconnect = Reconnect::None;
    // Raw TCP connects at the open's settings, once they are seen to match the line's.
    entry->connect_at_settings = mapping.scheme == Scheme::RawTcp;
    const DWORD error = is_serial(*entry)             ? serial::open_port(*entry)
                        : entry->connect_at_settings ? ERROR_SUCCESS
                                                     : net::connect_port(*entry);
    if (error != ERROR_SUCCESS) {
        {
            Guard guard;
            entry->handle = 0;
            entry->refs = 0;
            entry->name[0] = '\0';
        }
        SetLastError(error);
        return true;
    }
    *result = reinterpret_cast<HANDLE>(entry->handle);
    return true;
}

BOOL close_port(HANDLE handle) {
    Entry* entry = nullptr;
    {
        Guard guard;
        entry = slot_of(handle);
        if (entry == nullptr || entry->closed.load(std::memory_order_relaxed))
            return fail(ERROR_INVALID_HANDLE);
        entry->closed.store(true, std::memory_order_release);
        // A transfer waiting on another thread wakes and ends as aborted.
        if (entry->refs > 1 && !is_serial(*entry)) net::wake_waiters(*entry);
    }
    // The device closes now: a transfer waiting on it on another thread ends as the
    // platform ends it (aborted).
    if (is_serial(*entry)) serial::close_device(*entry);
    release(entry);
    return 1;
}

BOOL get_comm_state(HANDLE handle, DCB* dcb) {
    if (dcb == nullptr) return fail(ERROR_INVALID_PARAMETER);
    EntryRef entry(handle);
    if (!entry) return 0;
    if (is_serial(*entry)) return serial::get_comm_state(*entry, dcb);
    // What the far end last confirmed (or what was set while the connection was lost).
    const Line line = net::reported_line(*entry);
    *dcb = DCB{};
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = line.baud;
    dcb->fBinary = 1;
    dcb->fDtrControl = 1;  // DTR_CONTROL_ENABLE
    dcb->fRtsControl = 1;  // RTS_CONTROL_ENABLE
    dcb->fTXContinueOnXoff = 1;
    dcb->XonLim = 2048;
    dcb->XoffLim = 512;
    dcb->ByteSize = line.size;
    dcb->Parity = line.parity;
    dcb->StopBits = line.stop;
    dcb->XonChar = 0x11;
    dcb->XoffChar = 0x13;
    return 1;
}

BOOL set_comm_state(HANDLE handle, DCB* dcb) {
    if (dcb == nullptr) return fail(ERROR_INVALID_PARAMETER);
    EntryRef entry(handle);
    if (!entry) return 0;
    if (is_serial(*entry)) return serial::set_comm_state(*entry, dcb);
    // Refused before anything is sent, by the rule every port follows (a rate of 0 among
    // them: to an RFC 2217 server it would be a query).
    if (const char* refusal = line_refusal(dcb->BaudRate, dcb->ByteSize, dcb->Parity, dcb->StopBits)) {
        sys::reason::set("the line cannot take ");
        sys::reason::append(refusal);
        return fail(ERROR_INVALID_PARAMETER);
    }
    const DWORD error =
        net::apply_line(*entry, Line{dcb->BaudRate, dcb->ByteSize, dcb->Parity, dcb->StopBits});
    return error == ERROR_SUCCESS ? 1 : fail(error);
}

BOOL get_comm_timeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    if (timeouts == nullptr) return fail(ERROR_INVALID_PARAMETER);
    EntryRef entry(handle);
    if (!entry) return 0;
    *timeouts = entry->timeouts;
    return 1;
}

BOOL set_comm_timeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    if (timeouts == nullptr) return fail(ERROR_INVALID_PARAMETER);
    EntryRef entry(handle);
    if (!entry) return 0;
    if (timeouts->ReadIntervalTimeout == MAXDWORD && timeouts->ReadTotalTimeoutMultiplier == MAXDWORD &&
        timeouts->ReadTotalTimeoutConstant == MAXDWORD) {
        return fail(ERROR_INVALID_PARAMETER);  // as Win32 refuses it
    }
    if (is_serial(*entry)) return serial::set_comm_timeouts(*entry, timeouts);
    entry->timeouts = *timeouts;
    return 1;
}

BOOL purge_comm(HANDLE handle, DWORD flags) {
    constexpr DWORD kKnown = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
    if ((flags & ~kKnown) != 0) return fail(ERROR_INVALID_PARAMETER);
    EntryRef entry(handle);
    if (!entry) return 0;
    const bool serial = is_serial(*entry);
    if (const DWORD aborts = flags & (PURGE_TXABORT | PURGE_RXABORT); aborts != 0) {
        if (serial) {
            if (!serial::abort_transfers(*entry, aborts)) return 0;
        } else {
            net::abort_own(*entry, (aborts & PURGE_RXABORT) != 0, (aborts & PURGE_TXABORT) != 0);
        }
    }
    if ((flags & PURGE_TXCLEAR) != 0) {
        entry->reconnect = Reconnect::None;
        // A line found lost here, or before, is mended, and the transmit goes on.
        const DWORD error = serial                        ? serial::purge_transmit(*entry)
                            : net::purge_transmit(*entry) ? ERROR_SUCCESS
                                                          : ERROR_DEVICE_NOT_CONNECTED;
        // The trace says "reconnect failed: WHAT"; the reason, the reconnect's own failure.
        if (error == ERROR_DEVICE_NOT_CONNECTED && !reconnect(*entry)) return fail(ERROR_DEVICE_NOT_CONNECTED);
        if (error != ERROR_SUCCESS && error != ERROR_DEVICE_NOT_CONNECTED) return fail(error);
    }
    if ((flags & PURGE_RXCLEAR) != 0) {
        if (serial) return serial::purge_receive(*entry);
        const DWORD error = net::purge_receive(*entry);
        if (error != ERROR_SUCCESS) return fail(error);
    }
    return 1;
}

BOOL read_file(HANDLE handle, void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) {
    return read_on_transport(handle, buffer, count, done, overlapped, false);
}

bool start_reply_read(HANDLE handle, void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped,
                      BOOL* started) {
    {
        EntryRef entry(handle);
        if (!entry || !entry->mapping.options.reply_by_length) return false;
    }
    *started = read_on_transport(handle, buffer, count, done, overlapped, true);
    return true;
}

BOOL write_file(HANDLE handle, const void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) {
    Scheme scheme = Scheme::Rfc2217;
    if (scheme_of(handle, &scheme) && scheme == Scheme::Serial) {
        EntryRef entry(handle);
        if (!entry) return 0;
        return serial::write_file(*entry, buffer, count, done, overlapped);
    }
    return net::write_file(handle, buffer, count, done, overlapped);
}

BOOL get_overlapped_result(HANDLE handle, OVERLAPPED* overlapped, DWORD* done, BOOL wait) {
    Scheme scheme = Scheme::Rfc2217;
    if (scheme_of(handle, &scheme) && scheme == Scheme::Serial) {
        // Also on a port closed meanwhile: the transfer's own end.
        Entry* entry = acquire_any(handle);
        if (entry == nullptr) return fail(ERROR_INVALID_PARAMETER);
        const BOOL result = serial::get_overlapped_result(*entry, overlapped, done, wait);
        const DWORD error = GetLastError();
        release(entry);
        SetLastError(error);
        return result;
    }
    return net::get_overlapped_result(overlapped, done, wait);
}

BOOL cancel_io(HANDLE handle) {
    if (Entry* entry = acquire_any(handle)) {  // also on a port closed meanwhile
        if (is_serial(*entry)) {
            serial::cancel_io(*entry);
        } else {
            net::abort_own(*entry, true, true);
        }
        release(entry);
    }
    EntryRef live(handle);
    return live ? 1 : 0;
}

ReconnectNote take_reconnect_note(HANDLE handle) {
    ReconnectNote note;
    EntryRef entry(handle);
    if (!entry) return note;
    note.reconnected = entry->reconnect == Reconnect::Reconnected;
    note.failed = entry->reconnect == Reconnect::Failed;
    note.failure = entry->reconnect_failure;
    entry->reconnect = Reconnect::None;
    return note;
}

// The transfers that run inside the caller's waits: the network transports' and, on
// Windows, a serial port's reply read.
bool owns_event(HANDLE event) {
#ifdef _WIN32
    if (serial::owns_reply_event(event)) return true;
#endif
    return net::owns_event(event);
}

DWORD wait_event(HANDLE event, DWORD milliseconds) {
#ifdef _WIN32
    if (serial::owns_reply_event(event)) return serial::wait_reply_read(event, milliseconds);
#endif
    return net::wait_event(event, milliseconds);
}

void forget_event(HANDLE event) {
#ifdef _WIN32
    serial::forget_reply_event(event);
#endif
    net::forget_event(event);
}

}  // namespace vakor::mapped
