// SPDX-License-Identifier: MIT
// The reply read of a mapped serial port on Windows (reply=length): a receive that ends as
// soon as it holds a whole reply by its length field, on a kernel32 device.
//
// kernel32 ends a read by its count or by its timeouts, never by what the bytes say, and
// the timeouts that would end a read at the first byte ({MAXDWORD, MAXDWORD, T}) or at once
// ({MAXDWORD, 0, 0}) behave differently under Wine (tests/windows/README.md). So the reply
// read is a chain of plain reads, each of a count known to end it at the right moment, each
// started when the one before has ended, inside the caller's waits on its event:
//   1. the header (3 bytes) under the port's own timeouts {gap, 0, 0}: it waits for the first
//      byte as every receive does, and ends early only by the quiet gap;
//   2. then, while the length field asks for more: the bytes the driver holds already (a
//      read of those ends at once under any timeouts), or, when it holds none, one byte
//      under {0, 0, gap}: the next byte, or the gap passed without one (a count of 0, or
//      ERROR_TIMEOUT under Wine);
//   3. once the bytes make a whole reply: the bytes the driver holds already (they came in
//      the same burst and count, as for every read), and the end.
// A read that ends short of its count means that the quiet gap has passed: the receive
// ends there with what it holds, exactly as the gap rule ends it. A reply longer than its
// length field goes on by the gap, a byte at a time.
#include <atomic>
#include <cstdint>

#include "common/reply_length.hpp"
#include "platform/mapped/host.hpp"
#include "platform/mapped/table.hpp"
#include "platform/serial/device.hpp"
#include "platform/serial/link.hpp"

namespace vakor::serial {

namespace {

using mapped::Entry;
using mapped::Nanos;
using sys::BOOL;
using sys::DWORD;
using sys::HANDLE;
using sys::OVERLAPPED;

constexpr DWORD kHeader = 3;            // the bytes that hold the length field
constexpr Nanos kNanosPerMilli = 1'000'000;

// Reply reads pending in the process: the event scans look only when there is one.
std::atomic<int> g_pending{0};

// The port's gap when its read timeouts are the library's own ({gap, 0, 0}); 0 otherwise,
// and the receive is then a plain read.
DWORD gap_of(const Entry& port) {
    const sys::COMMTIMEOUTS timeouts = mapped::read_timeouts(port);
    if (timeouts.ReadIntervalTimeout == 0 || timeouts.ReadIntervalTimeout == MAXDWORD ||
        timeouts.ReadTotalTimeoutMultiplier != 0 || timeouts.ReadTotalTimeoutConstant != 0) {
        return 0;
    }
    return timeouts.ReadIntervalTimeout;
}

// How many bytes the reply read holds when it has all its length field asks for: the
// header, then the length (5 bytes when no reply can have it), then (a reply longer than
// its length field, left to the gap) as many as the buffer takes.
DWORD wanted(const ReplyRead& read) {
    if (read.done < kHeader) return kHeader;
    const auto length = static_cast<std::int16_t>(read.in[1] | read.in[2] << 8);
    DWORD target = read.count;
    if (length < static_cast<std::int32_t>(kShortestReply) || length > static_cast<std::int32_t>(kLongestReply)) {
        target = kShortestReply;
    } else if (read.done < static_cast<DWORD>(length)) {
        target = static_cast<DWORD>(length);
    }
    return target < read.count ? target : read.count;
}

// Ends the reply read: its result kept for the caller's GetOverlappedResult, the caller's
// event set, its reference to the port dropped. A device found gone is dropped (closed) as
// every failed transfer's is.
void finish(Entry& port, DWORD error) {
    ReplyRead& read = port.serial.reply;
    read.error = error;
    read.ended = true;
    if (error != ERROR_SUCCESS && is_line_gone(error, port.serial.cancelled) &&
        port.serial.device.load(std::memory_order_acquire) == read.device) {
        close_device(port);
    }
    const HANDLE event = read.event;
    {
        mapped::Guard guard;
        read.pending = false;
    }
    g_pending.fetch_sub(1, std::memory_order_relaxed);
    mapped::set_event(event, true);
    mapped::release(&port);
}

// Starts the next read of the chain: false when the reply read ended instead.
bool start_step(Entry& port, DWORD count, bool wait_for_byte) {
    ReplyRead& read = port.serial.reply;
    Link& link = port.serial;
    if (wait_for_byte && !link.waiting_timeouts) {
        sys::COMMTIMEOUTS timeouts = mapped::read_timeouts(port);
        timeouts.ReadIntervalTimeout = 0;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = gap_of(port);
        if (!::SetCommTimeouts(read.device, &timeouts)) {
            finish(port, ::GetLastError());
            return false;
        }
        link.waiting_timeouts = true;
    }
    read.step = count;
    read.step_overlapped = OVERLAPPED{};
    read.step_overlapped.hEvent = read.event;
    if (::ReadFile(read.device, read.in + read.done, count, nullptr, &read.step_overlapped) ||
        ::GetLastError() == ERROR_IO_PENDING) {
        return true;
    }
    const DWORD error = ::GetLastError();
    finish(port, error == ERROR_TIMEOUT ? ERROR_SUCCESS : error);  // Wine: the gap passed with no byte
    return false;
}

// A step has ended with `got` bytes: starts the next one (true), or ends the reply read.
bool next_step(Entry& port, DWORD got) {
    ReplyRead& read = port.serial.reply;
    Link& link = port.serial;
    read.done += got;
    if (link.cancelled) {  // a cancel or abort of ours came after the step had ended
        finish(port, ERROR_OPERATION_ABORTED);
        return false;
    }
    if (link.device.load(std::memory_order_acquire) != read.device) {  // closed, or dropped
        finish(port, port.closed.load(std::memory_order_acquire) ? ERROR_OPERATION_ABORTED
                                                                 : ERROR_DEVICE_NOT_CONNECTED);
        return false;
    }
    // Short of its count: the quiet gap has passed. Full: as a plain read at its count.
    if (got < read.step || read.done == read.count) {
        finish(port, ERROR_SUCCESS);
        return false;
    }
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(read.device, &errors, &status)) {
        finish(port, ::GetLastError());
        return false;
    }
    const DWORD held = status.cbInQue;
    const DWORD room = read.count - read.done;
    if (reply_read_can_end(read.in, read.done)) {
        if (held == 0) {
            finish(port, ERROR_SUCCESS);
            return false;
        }
        return start_step(port, held < room ? held : room, false);
    }
    const DWORD missing = wanted(read) - read.done;
    if (held > 0) return start_step(port, held < missing ? held : missing, false);
    return start_step(port, 1, true);
}

// Runs the reply read until it ends (true) or the deadline passes (false); a deadline
// already passed looks once without waiting.
bool progress(Entry& port, Nanos deadline) {
    ReplyRead& read = port.serial.reply;
    while (!read.ended) {
        DWORD got = 0;
        if (!::GetOverlappedResult(read.device, &read.step_overlapped, &got, FALSE)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_IO_INCOMPLETE) {
                DWORD milliseconds = INFINITE;
                if (deadline != mapped::kNever) {
                    const Nanos left = deadline - mapped::now_ns();
                    milliseconds = left <= 0 ? 0 : static_cast<DWORD>((left + kNanosPerMilli - 1) / kNanosPerMilli);
                }
                if (::WaitForSingleObject(read.event, milliseconds) != WAIT_OBJECT_0) return false;
                continue;
            }
            if (error != ERROR_TIMEOUT) {
                finish(port, error);
                return true;
            }
            got = 0;  // Wine: the gap passed with no byte
        }
        next_step(port, got);
    }
    return true;
}

// The port with a pending reply read on this event, with a reference of its own; nullptr
// when there is none.
Entry* find_pending(HANDLE event) {
    if (event == nullptr || g_pending.load(std::memory_order_relaxed) == 0) return nullptr;
    mapped::Guard guard;
    for (std::size_t slot = 0; slot < mapped::kSlots; ++slot) {
        Entry& entry = mapped::entry_at(slot);
        if (entry.handle != 0 && entry.scheme == mapped::Scheme::Serial && entry.serial.reply.pending &&
            entry.serial.reply.event == event) {
            ++entry.refs;
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

BOOL start_reply_read(Entry& port, HANDLE device, void* buffer, DWORD count, OVERLAPPED* overlapped) {
    ReplyRead& read = port.serial.reply;
    read.overlapped = nullptr;
    if (!restore_timeouts(port, device)) return 0;
    if (overlapped == nullptr || buffer == nullptr || count < kShortestReply || gap_of(port) == 0) {
        return sys::ReadFile(device, buffer, count, nullptr, overlapped);  // the plain read
    }
    // The read holds a reference of its own: a close on another thread leaves the entry to
    // it until it has ended.
    if (mapped::acquire(reinterpret_cast<HANDLE>(port.handle)) == nullptr) return 0;
    read.device = device;
    read.in = static_cast<std::uint8_t*>(buffer);
    read.count = count;
    read.done = 0;
    read.error = ERROR_IO_PENDING;
    read.ended = false;
    {
        mapped::Guard guard;
        read.pending = true;
        read.event = overlapped->hEvent;
        read.overlapped = overlapped;
    }
    g_pending.fetch_add(1, std::memory_order_relaxed);
    mapped::set_event(overlapped->hEvent, false);
    if (start_step(port, kHeader, false) && !progress(port, mapped::now_ns())) {
        ::SetLastError(ERROR_IO_PENDING);
        return 0;
    }
    if (read.error == ERROR_SUCCESS) return 1;  // the caller's GetOverlappedResult gives the count
    ::SetLastError(read.error);
    read.overlapped = nullptr;
    return 0;
}

bool is_reply_read(const Entry& port, const OVERLAPPED* overlapped) {
    return overlapped != nullptr && port.serial.reply.overlapped == overlapped;
}

BOOL reply_read_result(Entry& port, DWORD* done, BOOL wait) {
    ReplyRead& read = port.serial.reply;
    if (!read.ended && !progress(port, wait ? mapped::kNever : mapped::now_ns())) {
        if (done != nullptr) *done = read.done;
        ::SetLastError(ERROR_IO_INCOMPLETE);
        return 0;
    }
    if (done != nullptr) *done = read.done;
    read.overlapped = nullptr;  // given once
    if (read.error == ERROR_SUCCESS) return 1;
    ::SetLastError(read.error);
    return 0;
}

bool restore_timeouts(Entry& port, HANDLE device) {
    if (!port.serial.waiting_timeouts) return true;
    sys::COMMTIMEOUTS timeouts = mapped::read_timeouts(port);
    if (!::SetCommTimeouts(device, &timeouts)) return false;
    port.serial.waiting_timeouts = false;
    return true;
}

bool owns_reply_event(HANDLE event) {
    Entry* port = find_pending(event);
    if (port == nullptr) return false;
    mapped::release(port);
    return true;
}

DWORD wait_reply_read(HANDLE event, DWORD milliseconds) {
    Entry* port = find_pending(event);
    if (port == nullptr) return WAIT_OBJECT_0;  // it ended meanwhile
    const Nanos deadline = milliseconds == INFINITE
                               ? mapped::kNever
                               : mapped::now_ns() + static_cast<Nanos>(milliseconds) * kNanosPerMilli;
    const bool ended = progress(*port, deadline);
    mapped::release(port);
    return ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void forget_reply_event(HANDLE event) {
    Entry* port = find_pending(event);
    if (port == nullptr) return;
    // Dropped unfinished (the library never does this): its OVERLAPPED may be gone.
    {
        mapped::Guard guard;
        port->serial.reply.pending = false;
        port->serial.reply.overlapped = nullptr;
    }
    g_pending.fetch_sub(1, std::memory_order_relaxed);
    mapped::release(port);  // the read's own
    mapped::release(port);  // the scan's
}

}  // namespace vakor::serial
