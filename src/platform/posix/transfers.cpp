// SPDX-License-Identifier: MIT
// Overlapped reads and writes with the Win32 read timing, without threads.
//
// A transfer starts in ReadFile / WriteFile with what can be done at once (the bytes
// already waiting, what the output buffer takes). If it cannot finish there it is pending:
// its state lives in the pooled event slot, and it progresses only inside
// WaitForSingleObject and GetOverlappedResult, which sleep in ppoll on the descriptor and
// the port's wake eventfd for exactly the time left to the next thing that can happen
// (a byte, the interval after the last byte, a total timeout, the end of the caller's
// wait, the wire time of what is still queued). Deadlines are on CLOCK_MONOTONIC; an
// EINTR recomputes the time left. Each pass costs one ppoll and one read or write.
//
// The result lives in the caller's OVERLAPPED, as Win32 keeps it there: Internal holds
// the Win32 error (ERROR_IO_PENDING while pending) and InternalHigh the count.
#include "platform/posix/transfers.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/reply_length.hpp"
#include "platform/mapped/mapped.hpp"
#include "platform/posix/errors.hpp"
#include "platform/posix/handles.hpp"
#include "platform/posix/reasons.hpp"
#include "platform/posix/direction.hpp"
#include "platform/read_timing.hpp"
#include "platform/reason.hpp"

namespace vakor::posix {
namespace {

using namespace sys;

constexpr ULONG_PTR kPending = ERROR_IO_PENDING;

void begin(EventSlot& slot, Kind kind, Port* port, HANDLE handle, OVERLAPPED* overlapped) {
    slot.kind = kind;
    slot.port = port;
    slot.overlapped = overlapped;
    slot.done = 0;
    slot.draining = false;
    slot.reply = false;
    slot.stage = ToggleStage::Off;
    slot.rts_sending = false;
    slot.lsr_unknown = false;
    slot.signalled = false;  // a transfer's start resets its event, as in Win32
    overlapped->Internal = kPending;
    overlapped->InternalHigh = 0;
    slot.port_handle.store(reinterpret_cast<std::uintptr_t>(handle), std::memory_order_relaxed);
    slot.owner.store(this_thread_token(), std::memory_order_release);
}

// Ends the transfer: the result goes to the OVERLAPPED, the event is signalled and the
// port's reference is dropped (the descriptor may close here, after a CloseHandle). A
// toggled write's RTS goes back to its receiving level however the write ends.
void finish(EventSlot& slot, DWORD error) {
    if (slot.rts_sending) {
        set_rts_sending(*slot.port, false);
        slot.rts_sending = false;
    }
    slot.overlapped->Internal = error;
    slot.overlapped->InternalHigh = slot.done;
    slot.owner.store(nullptr, std::memory_order_relaxed);
    slot.port_handle.store(0, std::memory_order_relaxed);
    slot.kind = Kind::None;
    slot.signalled = true;
    Port* port = slot.port;
    slot.port = nullptr;
    release_port(port);
}

// Ends the transfer as a line that is gone (1167), with the reason.
void lost(EventSlot& slot, const char* why) {
    sys::reason::set(why);
    finish(slot, ERROR_DEVICE_NOT_CONNECTED);
}

// Ends the transfer with errno's error, the step and what the system said as the reason.
void failed(EventSlot& slot, const char* step, int error_number) {
    sys::reason::set(step);
    sys::reason::append(": ");
    sys::reason::append(errno_text(error_number));
    finish(slot, io_error(error_number));
}

Nanos read_deadline(const EventSlot& slot) {
    return sys::read_deadline(slot.interval, slot.total_deadline, slot.done, slot.last_byte);
}

// One read of what waits. True when the transfer has finished.
bool read_some(EventSlot& slot, Nanos now) {
    for (;;) {
        const ssize_t n = read(slot.port->fd, slot.in + slot.done, slot.count - slot.done);
        if (n > 0) {
            slot.done += static_cast<DWORD>(n);
            slot.last_byte = now;
            if (slot.done == slot.count || (slot.reply && reply_read_can_end(slot.in, slot.done))) {
                finish(slot, ERROR_SUCCESS);
                return true;
            }
            return false;
        }
        if (n == 0) {  // VMIN 1 on a non-blocking descriptor: only at hang-up
            lost(slot, "the line hung up (the device is gone, or the other end closed)");
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return false;
        failed(slot, "read", errno);
        return true;
    }
}

// The RTS toggle's wait for the transmitter to send its last bit, which the output queue
// does not count (the UART's FIFO and shift register). Bounded by the write's wire time: a
// driver may never report the transmitter empty (QEMU's FTDI), or not report it at all.
// It looks again in steps of a character time (0.1 to 1 ms): no busy loop. True when the
// write has finished.
bool after_transmitter_empty(EventSlot& slot, Nanos now);

bool wait_for_transmitter(EventSlot& slot, Nanos now) {
    const Empty empty = slot.lsr_unknown ? Empty::Unknown : transmitter_empty(*slot.port);
    if (empty == Empty::Unknown) slot.lsr_unknown = true;
    if (empty == Empty::Yes || slot.empty_bound <= now) return after_transmitter_empty(slot, now);
    constexpr Nanos kShortest = 100'000;
    constexpr Nanos kLongest = 1'000'000;
    const Nanos step = std::clamp(slot.char_time, kShortest, kLongest);
    slot.stage = ToggleStage::Emptying;
    slot.stage_until = empty == Empty::Unknown ? slot.empty_bound : std::min(slot.empty_bound, now + step);
    return false;
}

// The transmitter is empty (or its bound has passed): delay-after, then RTS back. What came
// in meanwhile stays: where the bound passed first, the device may have begun its reply.
bool after_transmitter_empty(EventSlot& slot, Nanos now) {
    if (slot.port->toggle.after > 0 && slot.stage != ToggleStage::After) {
        slot.stage = ToggleStage::After;
        slot.stage_until = now + slot.port->toggle.after;
        return false;
    }
    if (!set_rts_sending(*slot.port, false)) {
        slot.rts_sending = false;  // refused: finish must not try again
        failed(slot, "RTS back after sending (TIOCMBIS/TIOCMBIC)", errno);
        return true;
    }
    slot.rts_sending = false;
    finish(slot, ERROR_SUCCESS);
    return true;
}

// All the bytes have left the output queue: the write ends, or with the toggle waits for
// the transmitter. True when finished.
bool written_out(EventSlot& slot, Nanos now) {
    if (slot.stage == ToggleStage::Off) {
        finish(slot, ERROR_SUCCESS);
        return true;
    }
    // The wire time of the write's bytes from the first one handed over, and two
    // characters more (the shift register, and a byte of slack).
    slot.empty_bound = slot.writing_began + (static_cast<Nanos>(slot.count) + 2) * slot.char_time;
    return wait_for_transmitter(slot, now);
}

// Writes what the output buffer takes; once all is written, waits for the line's output
// queue to empty (a pseudo-terminal has none: it is empty at once). True when finished.
bool write_some(EventSlot& slot, Nanos now) {
    while (!slot.draining) {
        const ssize_t n = write(slot.port->fd, slot.out + slot.done, slot.count - slot.done);
        if (n >= 0) {
            slot.done += static_cast<DWORD>(n);
            if (slot.done == slot.count) {
                slot.draining = true;
                break;
            }
            return false;  // the buffer is full: wait for POLLOUT
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return false;
        failed(slot, "write", errno);
        return true;
    }
    if (slot.port->is_pty) return written_out(slot, now);
    int queued = 0;
    if (ioctl(slot.port->fd, TIOCOUTQ, &queued) != 0) {
        failed(slot, "the output queue (TIOCOUTQ)", errno);
        return true;
    }
    if (queued <= 0) return written_out(slot, now);
    // For a write, last_byte is when to look again: once what is queued has had its wire
    // time, but never later than the wire time of the bytes this write handed over. A
    // driver's queue figure can count far more than that: cdc-acm reports a whole
    // 10240-byte transfer buffer while one is in flight, which would sleep 10.7 s at 9600
    // for a few bytes and run past the write's bound.
    const auto counted = std::min<std::uint64_t>(static_cast<std::uint64_t>(queued), slot.done);
    slot.last_byte = now + static_cast<Nanos>(counted) * slot.char_time;
    return false;
}

// A toggled write whose wait is over: delay-before gives way to the bytes, a look at the
// transmitter to the next, delay-after to RTS back. True when finished.
bool toggle_step(EventSlot& slot, Nanos now) {
    switch (slot.stage) {
        case ToggleStage::Before:
            slot.stage = ToggleStage::Writing;
            slot.writing_began = now;
            return write_some(slot, now);
        case ToggleStage::Emptying:
            return wait_for_transmitter(slot, now);
        case ToggleStage::After:
            return after_transmitter_empty(slot, now);
        case ToggleStage::Off:
        case ToggleStage::Writing:
            break;
    }
    return false;
}

// Runs a pending transfer until it finishes (true) or wait_deadline passes (false). A
// wait_deadline of now makes one pass without sleeping.
bool progress(EventSlot& slot, Nanos wait_deadline) {
    Port& port = *slot.port;
    bool polled = false;
    for (;;) {
        if (port.closed.load(std::memory_order_acquire)) {
            finish(slot, ERROR_OPERATION_ABORTED);
            return true;
        }
        const Nanos now = now_ns();
        Nanos wake_at = kNever;  // when the transfer itself needs attention
        short events = 0;
        if (slot.kind == Kind::Read) {
            wake_at = read_deadline(slot);
            if (wake_at <= now) {
                finish(slot, ERROR_SUCCESS);  // a read that times out succeeds with what it has
                return true;
            }
            events = POLLIN;
        } else {
            if (slot.total_deadline <= now) {
                finish(slot, ERROR_SUCCESS);  // a write timeout ends it with what was written
                return true;
            }
            wake_at = slot.total_deadline;
            if (slot.stage == ToggleStage::Before || slot.stage == ToggleStage::Emptying ||
                slot.stage == ToggleStage::After) {
                // The toggle's own waits: nothing to poll the descriptor for meanwhile.
                if (slot.stage_until <= now) {
                    if (toggle_step(slot, now)) return true;
                    continue;
                }
                wake_at = std::min(wake_at, slot.stage_until);
            } else if (slot.draining) {
                if (slot.last_byte <= now) {
                    if (write_some(slot, now)) return true;
                    continue;
                }
                wake_at = std::min(wake_at, slot.last_byte);  // sleep for the wire time
            } else {
                events = POLLOUT;
            }
        }
        if (polled && wait_deadline <= now) return false;
        polled = true;

        const Nanos until = std::min(wake_at, wait_deadline);
        pollfd fds[2] = {{port.fd, events, 0}, {port.wake_fd, POLLIN, 0}};
        const timespec left = to_timespec(until - now);
        const int ready = ppoll(fds, 2, until == kNever ? nullptr : &left, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            failed(slot, "the wait (ppoll)", errno);
            return true;
        }
        // A descriptor that another part of the process closed under the library (POLLNVAL)
        // would make every ppoll return at once: the line is gone for this port.
        if (((fds[0].revents | fds[1].revents) & POLLNVAL) != 0) {
            lost(slot, "the port's descriptor was closed under the library");
            return true;
        }
        if (ready == 0 || fds[1].revents != 0) continue;  // time, or closed: seen above
        const short got = fds[0].revents;
        if ((got & (POLLIN | POLLOUT)) != 0) {
            const bool finished =
                slot.kind == Kind::Read ? read_some(slot, now_ns()) : write_some(slot, now_ns());
            if (finished) return true;
        } else if ((got & (POLLHUP | POLLERR)) != 0) {
            lost(slot, (got & POLLHUP) != 0 ? "the line hung up (the device is gone, or the other end closed)"
                                            : "the device reported an error (POLLERR)");
            return true;
        }
    }
}

// The event slot an OVERLAPPED names, free to take a new transfer.
EventSlot* slot_for_start(OVERLAPPED* overlapped) {
    if (overlapped == nullptr) {  // the port is open for overlapped use only
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    EventSlot* slot = find_event(overlapped->hEvent);
    if (slot == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (slot->kind != Kind::None) {  // one transfer per event at a time
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return slot;
}

// The checks ReadFile and WriteFile start with: the count out-parameter cleared, the
// OVERLAPPED naming a free event, a buffer wherever there are bytes. nullptr with the last
// error set when one fails.
EventSlot* checked_start(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) {
    if (done != nullptr) *done = 0;
    EventSlot* slot = slot_for_start(overlapped);
    if (slot == nullptr) return nullptr;
    if (buffer == nullptr && count > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return slot;
}

// The outcome in the OVERLAPPED, as the Win32 call returns it.
BOOL result_of(const OVERLAPPED& overlapped, DWORD* count) {
    if (count != nullptr) *count = static_cast<DWORD>(overlapped.InternalHigh);
    const auto error = static_cast<DWORD>(overlapped.Internal);
    if (error == ERROR_SUCCESS) return 1;
    return fail(error);
}

// Ends the calling thread's pending transfers on the handle (of the kind given, or all).
void abort_own(HANDLE handle, bool reads, bool writes) {
    const void* me = this_thread_token();
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    for (EventSlot* slot = events_begin(); slot != events_end(); ++slot) {
        if (slot->owner.load(std::memory_order_acquire) != me) continue;
        if (slot->port_handle.load(std::memory_order_relaxed) != value) continue;
        if (slot->kind == Kind::Read && reads) finish(*slot, ERROR_OPERATION_ABORTED);
        if (slot->kind == Kind::Write && writes) {
            // A cancelled write sends nothing more: what it left queued on a real line is
            // discarded, as Windows discards it (a pty has no queue of its own: see PurgeComm).
            if (!slot->port->is_pty) ioctl(slot->port->fd, TCFLSH, TCOFLUSH);
            finish(*slot, ERROR_OPERATION_ABORTED);
        }
    }
}

// ReadFile on a port of this layer; reply: a reply read (read_reply).
BOOL start_read(HANDLE handle, void* buffer, DWORD count, DWORD* read_count, OVERLAPPED* overlapped,
                bool reply) {
    EventSlot* slot = checked_start(buffer, count, read_count, overlapped);
    if (slot == nullptr) return 0;
    PortRef port(handle);
    if (!port) return 0;
    COMMTIMEOUTS timeouts{};
    {
        std::lock_guard lock(port_mutex());
        timeouts = port->timeouts;
    }
    const Nanos now = now_ns();
    begin(*slot, Kind::Read, port.take(), handle, overlapped);
    slot->in = static_cast<std::uint8_t*>(buffer);
    slot->count = count;
    slot->reply = reply;

    const ReadTiming timing = read_timing(timeouts, now, count);
    const bool at_once = timing.at_once;
    const bool first_byte = timing.first_byte;
    slot->interval = timing.interval;
    slot->total_deadline = timing.total_deadline;

    // Bytes already waiting are taken now and count as arriving when the read starts.
    bool finished = count == 0;
    if (finished) {
        finish(*slot, ERROR_SUCCESS);
    } else {
        finished = read_some(*slot, now);
        if (!finished && (at_once || (first_byte && slot->done > 0))) {
            finish(*slot, ERROR_SUCCESS);
            finished = true;
        }
    }
    if (!finished) return fail(ERROR_IO_PENDING);
    return result_of(*overlapped, read_count);
}

}  // namespace

BOOL read_reply(HANDLE handle, void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) {
    return start_read(handle, buffer, count, done, overlapped, true);
}

}  // namespace vakor::posix

namespace vakor::sys {

using namespace vakor::posix;

BOOL ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* read_count, OVERLAPPED* overlapped) {
    if (mapped::is_mapped_handle(handle))
        return mapped::read_file(handle, buffer, count, read_count, overlapped);
    return start_read(handle, buffer, count, read_count, overlapped, false);
}

bool start_reply_read(HANDLE handle, void* buffer, DWORD count, DWORD* read_count, OVERLAPPED* overlapped,
                      BOOL* started) {
    // A system serial port reads every reply by the quiet gap alone.
    return mapped::is_mapped_handle(handle) &&
           mapped::start_reply_read(handle, buffer, count, read_count, overlapped, started);
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* written, OVERLAPPED* overlapped) {
    if (mapped::is_mapped_handle(handle))
        return mapped::write_file(handle, buffer, count, written, overlapped);
    EventSlot* slot = checked_start(buffer, count, written, overlapped);
    if (slot == nullptr) return 0;
    PortRef port(handle);
    if (!port) return 0;
    COMMTIMEOUTS timeouts{};
    LineSettings line;
    {
        std::lock_guard lock(port_mutex());
        timeouts = port->timeouts;
        line = port->line;
    }
    const Nanos now = now_ns();
    begin(*slot, Kind::Write, port.take(), handle, overlapped);
    slot->out = static_cast<const std::uint8_t*>(buffer);
    slot->count = count;
    slot->char_time = char_time(line);
    slot->total_deadline =
        total_deadline(now, timeouts.WriteTotalTimeoutMultiplier, timeouts.WriteTotalTimeoutConstant, count);

    bool finished = count == 0;
    if (finished) {
        finish(*slot, ERROR_SUCCESS);
    } else if (slot->port->toggle.on) {
        // RTS to its sending level first, then delay-before (pending), or the bytes at once.
        if (!set_rts_sending(*slot->port, true)) {
            failed(*slot, "RTS for sending (TIOCMBIS/TIOCMBIC)", errno);
            finished = true;
        } else {
            slot->rts_sending = true;
            if (slot->port->toggle.before > 0) {
                slot->stage = ToggleStage::Before;
                slot->stage_until = now + slot->port->toggle.before;
            } else {
                slot->stage = ToggleStage::Writing;
                slot->writing_began = now;
                finished = write_some(*slot, now);
            }
        }
    } else {
        finished = write_some(*slot, now);
    }
    if (!finished) return fail(ERROR_IO_PENDING);
    return result_of(*overlapped, written);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (mapped::owns_event(handle)) return mapped::wait_event(handle, milliseconds);
    EventSlot* slot = find_event(handle);
    if (slot == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (slot->signalled) return WAIT_OBJECT_0;
    const Nanos deadline = deadline_after_ms(now_ns(), milliseconds, milliseconds == INFINITE);
    if (slot->kind != Kind::None) return progress(*slot, deadline) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;

    // Nothing can signal an event without a transfer (there is no SetEvent): wait the time out.
    for (;;) {
        const Nanos now = now_ns();
        if (deadline <= now) return WAIT_TIMEOUT;
        const timespec left = to_timespec(deadline - now);
        ppoll(nullptr, 0, deadline == kNever ? nullptr : &left, nullptr);
    }
}

BOOL GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
    if (mapped::is_mapped_handle(handle))
        return mapped::get_overlapped_result(handle, overlapped, transferred, wait);
    if (overlapped == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (overlapped->Internal == kPending) {
        // The transfer is found through its event, not the port handle: a port closed
        // meanwhile by another thread still gives the transfer's own end (aborted).
        EventSlot* slot = find_event(overlapped->hEvent);
        if (slot == nullptr || slot->kind == Kind::None || slot->overlapped != overlapped) {
            return fail(ERROR_INVALID_PARAMETER);
        }
        if (!progress(*slot, wait ? kNever : now_ns())) {
            if (transferred != nullptr) *transferred = slot->done;
            return fail(ERROR_IO_INCOMPLETE);
        }
    }
    return result_of(*overlapped, transferred);
}

BOOL CancelIo(HANDLE handle) {
    if (mapped::is_mapped_handle(handle)) return mapped::cancel_io(handle);
    abort_own(handle, true, true);  // also on a port closed meanwhile
    PortRef port(handle);
    return port ? 1 : 0;
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
    if (mapped::is_mapped_handle(handle)) return mapped::purge_comm(handle, flags);
    constexpr DWORD kKnown = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
    if ((flags & ~kKnown) != 0) return fail(ERROR_INVALID_PARAMETER);
    PortRef port(handle);
    if (!port) return 0;
    // The aborts reach the calling thread's transfers (a transfer progresses only on the
    // thread that waits for it).
    if ((flags & (PURGE_TXABORT | PURGE_RXABORT)) != 0) {
        abort_own(handle, (flags & PURGE_RXABORT) != 0, (flags & PURGE_TXABORT) != 0);
    }
    // A pseudo-terminal has no transmitter: what a write handed over has already left, and
    // sits in the other end's input until it reads it. Flushing our output there would
    // discard those bytes, so a pty's transmit purge has nothing to do.
    const bool tx = (flags & PURGE_TXCLEAR) != 0 && !port->is_pty;
    const bool rx = (flags & PURGE_RXCLEAR) != 0;
    if (!tx && !rx) return 1;
    // A driver may keep some output queued after the flush (cdc-acm: the USB transfers in
    // flight). Those bytes are already on their way, as on Windows, where a purge discards
    // only what the driver still holds: the purge succeeds, and the transmit goes on.
    const int queue = tx && rx ? TCIOFLUSH : tx ? TCOFLUSH : TCIFLUSH;
    if (ioctl(port->fd, TCFLSH, queue) != 0) {
        const int error_number = errno;
        sys::reason::set("purge (TCFLSH): ");
        sys::reason::append(errno_text(error_number));
        return fail(io_error(error_number));
    }
    return 1;
}

}  // namespace vakor::sys
