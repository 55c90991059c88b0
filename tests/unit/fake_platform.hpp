// SPDX-License-Identifier: MIT
// A scripted stand-in for the serial platform, for unit tests of the core.
//
// Every operation is recorded in order with its arguments. By default each succeeds like
// a well-behaved port whose transfers finish at once; a test queues outcomes to make any
// call fail with any last error, go pending, or return any wait result. The fake also
// counts the handles and events that are open, so a test can check that nothing leaks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/trace_seam.hpp"

namespace vakor::fake {

using sys::DWORD;
using sys::HANDLE;

enum class Op {
    CreateFileA,
    CloseHandle,
    GetCommState,
    SetCommState,
    GetCommTimeouts,
    SetCommTimeouts,
    PurgeComm,
    CreateEventA,
    WriteFile,
    ReadFile,
    WaitForSingleObject,
    GetOverlappedResult,
    CancelIo,
    ReadReply,  // start_reply_read on a port that reads replies by their length (read_replies_by_length)
};
const char* op_name(Op op);

// What one call of an operation does, instead of its default.
struct Outcome {
    bool fail = false;       // return the failure value (FALSE, NULL, INVALID_HANDLE_VALUE, WAIT_FAILED)
    DWORD error = 0;         // last error to set when failing or pending
    bool pending = false;    // ReadFile/WriteFile: return FALSE with ERROR_IO_PENDING
    DWORD wait_result = 0;   // WaitForSingleObject: the value returned
    bool has_count = false;  // GetOverlappedResult: report this count instead of the transfer's
    DWORD count = 0;
    const char* reason = nullptr;  // the reason a platform layer would give (sys::reason::set)
};

inline Outcome fails(DWORD error) {
    Outcome o;
    o.fail = true;
    o.error = error;
    return o;
}
inline Outcome fails_because(DWORD error, const char* reason) {
    Outcome o = fails(error);
    o.reason = reason;
    return o;
}
inline Outcome goes_pending() {
    Outcome o;
    o.pending = true;
    o.error = 997;  // ERROR_IO_PENDING
    return o;
}
inline Outcome waits(DWORD result) {
    Outcome o;
    o.wait_result = result;
    return o;
}
inline Outcome reports(DWORD count) {
    Outcome o;
    o.has_count = true;
    o.count = count;
    return o;
}

struct Call {
    Op op;
    HANDLE handle = nullptr;  // port or event the call was given (or returned, for the creators)
    std::string name;         // CreateFileA: the name passed
    // CreateFileA: a access, b share mode, c creation, flags its flags.
    // PurgeComm: a the flags. ReadFile/WriteFile: a the count. WaitForSingleObject: a the
    // milliseconds. GetOverlappedResult: a the wait flag.
    DWORD a = 0, b = 0, c = 0;
    DWORD flags = 0;
    bool null_pointers = true;       // CreateFileA/CreateEventA: the pointer arguments were null
    sys::DCB dcb{};                  // SetCommState: the DCB given
    sys::COMMTIMEOUTS timeouts{};    // SetCommTimeouts: the values given
    std::vector<std::uint8_t> data;  // WriteFile: the bytes given
};

class Platform {
public:
    static Platform& get();

    // Back to a fresh state: no calls, no scripts, no open handles, default line settings.
    void reset();

    // Queues the outcome of the next call (or the next `times` calls) of op.
    void script(Op op, Outcome outcome, int times = 1);

    // Bytes waiting on the line now: each ReadFile takes up to its count from the front chunk,
    // and PurgeComm(PURGE_RXCLEAR) discards them.
    void queue_rx(std::vector<std::uint8_t> chunk);
    // The device's answer: it arrives on the line (as queue_rx) once the next WriteFile is done.
    void queue_reply(std::vector<std::uint8_t> chunk);

    // Ports read replies by their length from now on: start_reply_read starts a read as
    // ReadFile does (recorded as ReadReply) instead of returning false unrecorded.
    void read_replies_by_length(bool on) { reply_reads_ = on; }

    // Drops the record of the calls so far (the port and the line stay as they are).
    void forget_calls() { calls_.clear(); }

    const std::vector<Call>& calls() const { return calls_; }
    std::vector<Op> ops() const;
    std::size_t count(Op op) const;
    const Call* first(Op op) const;
    const Call* last(Op op) const;

    std::size_t open_ports() const { return ports_.size(); }
    std::size_t open_events() const { return events_.size(); }

    // The port's line settings as the fake holds them (GetCommState reads, SetCommState writes).
    sys::DCB& line() { return line_; }
    sys::COMMTIMEOUTS& timeouts() { return timeouts_; }
    std::vector<std::uint8_t>& written() { return written_; }

    // Implementation of the operations.
    HANDLE create_file(const char* name, DWORD access, DWORD share, const void* security, DWORD creation,
                       DWORD flags, HANDLE tmpl);
    sys::BOOL close_handle(HANDLE h);
    sys::BOOL get_comm_state(HANDLE h, sys::DCB* dcb);
    sys::BOOL set_comm_state(HANDLE h, sys::DCB* dcb);
    sys::BOOL get_comm_timeouts(HANDLE h, sys::COMMTIMEOUTS* t);
    sys::BOOL set_comm_timeouts(HANDLE h, sys::COMMTIMEOUTS* t);
    sys::BOOL purge_comm(HANDLE h, DWORD flags);
    HANDLE create_event(const void* security, sys::BOOL manual, sys::BOOL initial, const char* name);
    sys::BOOL write_file(HANDLE h, const void* buf, DWORD count, DWORD* done, sys::OVERLAPPED* ov);
    sys::BOOL read_file(HANDLE h, void* buf, DWORD count, DWORD* done, sys::OVERLAPPED* ov);
    bool start_reply_read(HANDLE h, void* buf, DWORD count, DWORD* done, sys::OVERLAPPED* ov,
                          sys::BOOL* started);
    DWORD wait(HANDLE h, DWORD ms);
    sys::BOOL get_overlapped_result(HANDLE h, sys::OVERLAPPED* ov, DWORD* done, sys::BOOL wait);
    sys::BOOL cancel_io(HANDLE h);

private:
    Outcome next(Op op);
    sys::BOOL read_as(Op op, HANDLE h, void* buf, DWORD count, DWORD* done, sys::OVERLAPPED* ov);
    Call& record(Op op, HANDLE h);
    bool is_port(HANDLE h) const { return ports_.count(h) != 0; }

    std::vector<Call> calls_;
    std::map<Op, std::deque<Outcome>> scripts_;
    std::deque<std::vector<std::uint8_t>> rx_;
    std::deque<std::vector<std::uint8_t>> replies_;
    std::set<HANDLE> ports_;
    std::set<HANDLE> events_;
    std::map<const sys::OVERLAPPED*, DWORD> transferred_;
    std::vector<std::uint8_t> written_;
    sys::DCB line_{};
    sys::COMMTIMEOUTS timeouts_{};
    std::uintptr_t next_handle_ = 0x100;
    bool reply_reads_ = false;
};

// The call trace's seam, faked: the trace is on from the first call in the process, its lines
// are kept here (the last few), the UTC clock stands still where a test puts it, the
// monotonic clock advances 1.5 ms at each reading, and the ids are fixed. Each write also
// changes errno and the last error, as a real write may, so that a test sees them restored.
class TraceOutput {
public:
    static TraceOutput& get();
    static constexpr std::uint32_t kProcessId = 4242;
    static constexpr std::uint32_t kThreadId = 4243;
    static constexpr std::int64_t kStepNs = 1'500'000;

    std::vector<std::string> lines() const;  // oldest first, each with its newline
    std::string last_line() const;
    void set_utc(std::int64_t microseconds);

    // What the next traced transmit's purge did about a mapped port's lost line (taken once).
    void set_reconnect(sys::trace_seam::Reconnect note);

    // The seam's implementation.
    void append(const char* text, std::size_t size);
    sys::trace_seam::Reconnect take_reconnect();
    std::int64_t utc() const;
    std::int64_t monotonic();

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::int64_t utc_us_ = 1'798'160'523'456'789;  // 2026-12-25T01:02:03.456789Z
    std::int64_t monotonic_ns_ = 0;
    sys::trace_seam::Reconnect reconnect_{};
};

// The line settings a fresh fake port reports: every field set to something recognisable,
// so that a test sees which fields the library changed.
sys::DCB default_line();

}  // namespace vakor::fake
