// SPDX-License-Identifier: MIT
#include "fake_platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/reason.hpp"
#include "platform/trace_seam.hpp"

namespace vakor::fake {

namespace {
// Keeps a simulated serial port in memory and answers the platform operations from it, so the core
// runs without a device. Each vakor::sys function forwards to the single Platform, which records
// the call, takes the next scripted outcome for that operation, and only then touches its state.
// Bytes go from replies_ to rx_ at a write and from rx_ to the caller's buffer at a read; the
// count is kept by OVERLAPPED address for get_overlapped_result. The trace seam at the end works
// the same way through TraceOutput, which has a lock where Platform has none. The last error is
// per thread and shared by both halves.
thread_local DWORD t_last_error = 0;
constexpr DWORD kIoPending = 997;
constexpr DWORD kInvalidHandle = 6;
}  // namespace

const char* op_name(Op op) {
    switch (op) {
        case Op::CreateFileA:
            return "CreateFileA";
        case Op::CloseHandle:
            return "CloseHandle";
        case Op::GetCommState:
            return "GetCommState";
        case Op::SetCommState:
            return "SetCommState";
        case Op::GetCommTimeouts:
            return "GetCommTimeouts";
        case Op::SetCommTimeouts:
            return "SetCommTimeouts";
        case Op::PurgeComm:
            return "PurgeComm";
        case Op::CreateEventA:
            return "CreateEventA";
        case Op::WriteFile:
            return "WriteFile";
        case Op::ReadFile:
            return "ReadFile";
        case Op::ReadReply:
            return "ReadReply";
        case Op::WaitForSingleObject:
            return "WaitForSingleObject";
        case Op::GetOverlappedResult:
            return "GetOverlappedResult";
        case Op::CancelIo:
            return "CancelIo";
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler that
    // checks enum switches can report an Op added without a name.
    return "?";
}

sys::DCB default_line() {
    sys::DCB d{};
    d.DCBlength = sizeof d;
    d.BaudRate = 19200;
    d.fBinary = 1;
    d.fOutX = 1;
    d.fInX = 1;
    d.fRtsControl = 1;
    d.fDtrControl = 1;
    d.XonLim = 2048;
    d.XoffLim = 512;
    // Seven data bits, even parity (2) and two stop bits (2), so a change to the common 8N1 shows
    // in all three fields.
    d.ByteSize = 7;
    d.Parity = 2;
    d.StopBits = 2;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.EofChar = 0x1A;
    d.EvtChar = 0x7E;
    return d;
}

// Built at the first call and kept until the process ends, so state carries over from one test to
// the next unless reset() runs between them.
Platform& Platform::get() {
    static Platform instance;
    return instance;
}

// next_handle_ is left alone, so a handle kept from an earlier test matches no new one and fails
// as invalid. The last error is cleared for the calling thread only, and TraceOutput is not
// touched.
void Platform::reset() {
    calls_.clear();
    scripts_.clear();
    rx_.clear();
    replies_.clear();
    ports_.clear();
    events_.clear();
    transferred_.clear();
    written_.clear();
    line_ = default_line();
    timeouts_ = sys::COMMTIMEOUTS{7, 7, 7, 7, 7};
    t_last_error = 0;
    reply_reads_ = false;
}

// Outcomes are used in the order queued, separately for each op. After goes_pending() twice and
// fails(5) once for ReadFile, reads 1 and 2 go pending, read 3 fails with 5 and read 4 is back to
// the default. A count of zero or less queues nothing.
void Platform::script(Op op, Outcome outcome, int times) {
    for (int i = 0; i < times; ++i) scripts_[op].push_back(outcome);
}

void Platform::queue_rx(std::vector<std::uint8_t> chunk) {
    rx_.push_back(std::move(chunk));
}

void Platform::queue_reply(std::vector<std::uint8_t> chunk) {
    replies_.push_back(std::move(chunk));
}

std::vector<Op> Platform::ops() const {
    std::vector<Op> out;
    for (const Call& c : calls_) out.push_back(c.op);
    return out;
}

std::size_t Platform::count(Op op) const {
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
}

// The pointer refers into calls_, so a later recorded call, forget_calls() or reset() can leave it
// dangling.
const Call* Platform::first(Op op) const {
    auto it = std::find_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; });
    return it == calls_.end() ? nullptr : &*it;
}

const Call* Platform::last(Op op) const {
    auto it = std::find_if(calls_.rbegin(), calls_.rend(), [op](const Call& c) { return c.op == op; });
    return it == calls_.rend() ? nullptr : &*it;
}

// Uses up one scripted outcome. An empty queue gives the default Outcome: success, not pending,
// wait result 0.
Outcome Platform::next(Op op) {
    auto& queue = scripts_[op];
    if (queue.empty()) return Outcome{};
    Outcome o = queue.front();
    queue.pop_front();
    // The reason is set whether or not the outcome is a failure.
    if (o.reason != nullptr) sys::reason::set(o.reason);
    return o;
}

// Runs before the outcome is known, so failed calls are recorded too. The reference holds only
// until the next record(), which may move the vector's storage; callers fill in their fields
// before that.
Call& Platform::record(Op op, HANDLE h) {
    Call& c = calls_.emplace_back();
    c.op = op;
    c.handle = h;
    return c;
}

HANDLE Platform::create_file(const char* name, DWORD access, DWORD share, const void* security,
                             DWORD creation, DWORD flags, HANDLE tmpl) {
    Call& c = record(Op::CreateFileA, nullptr);
    // A std::string must not be built from a null pointer, so a null name is recorded as empty.
    c.name = name ? name : "";
    c.a = access;
    c.b = share;
    c.c = creation;
    c.flags = flags;
    c.null_pointers = security == nullptr && tmpl == nullptr;
    const Outcome o = next(Op::CreateFileA);
    if (o.fail) {
        t_last_error = o.error;
        return INVALID_HANDLE_VALUE;
    }
    // Ports and events draw from one counter (0x100, 0x104, 0x108 and so on), so no handle is in
    // both sets. The value is only compared, never dereferenced.
    HANDLE h = reinterpret_cast<HANDLE>(next_handle_);
    next_handle_ += 4;
    ports_.insert(h);
    c.handle = h;
    return h;
}

sys::BOOL Platform::close_handle(HANDLE h) {
    record(Op::CloseHandle, h);
    const Outcome o = next(Op::CloseHandle);
    // A scripted failure returns before the erase, so the handle still counts as open.
    if (o.fail) {
        t_last_error = o.error;
        return 0;
    }
    // The events are searched only when no port matched. Closing the same handle twice finds it in
    // neither set and fails with error 6.
    if (ports_.erase(h) == 0 && events_.erase(h) == 0) {
        t_last_error = kInvalidHandle;
        return 0;
    }
    return 1;
}

sys::BOOL Platform::get_comm_state(HANDLE h, sys::DCB* dcb) {
    record(Op::GetCommState, h);
    const Outcome o = next(Op::GetCommState);
    if (o.fail || !is_port(h)) {
        // When a call is both scripted to fail and given a bad handle, the scripted error wins.
        // The other port operations follow the same rule.
        t_last_error = o.fail ? o.error : kInvalidHandle;
        return 0;
    }
    *dcb = line_;
    return 1;
}

sys::BOOL Platform::set_comm_state(HANDLE h, sys::DCB* dcb) {
    Call& c = record(Op::SetCommState, h);
    // Copied before the outcome is taken, so a test can see settings that were refused while line_
    // keeps the old ones.
    c.dcb = *dcb;
    const Outcome o = next(Op::SetCommState);
    if (o.fail || !is_port(h)) {
        t_last_error = o.fail ? o.error : kInvalidHandle;
        return 0;
    }
    line_ = *dcb;
    return 1;
}

sys::BOOL Platform::get_comm_timeouts(HANDLE h, sys::COMMTIMEOUTS* t) {
    record(Op::GetCommTimeouts, h);
    const Outcome o = next(Op::GetCommTimeouts);
    if (o.fail || !is_port(h)) {
        t_last_error = o.fail ? o.error : kInvalidHandle;
        return 0;
    }
    *t = timeouts_;
    return 1;
}

sys::BOOL Platform::set_comm_timeouts(HANDLE h, sys::COMMTIMEOUTS* t) {
    Call& c = record(Op::SetCommTimeouts, h);
    c.timeouts = *t;
    const Outcome o = next(Op::SetCommTimeouts);
    if (o.fail || !is_port(h)) {
        t_last_error = o.fail ? o.error : kInvalidHandle;
        return 0;
    }
    timeouts_ = *t;
    return 1;
}

sys::BOOL Platform::purge_comm(HANDLE h, DWORD flags) {
    Call& c = record(Op::PurgeComm, h);
    c.a = flags;
    const Outcome o = next(Op::PurgeComm);
    if (o.fail || !is_port(h)) {
        t_last_error = o.fail ? o.error : kInvalidHandle;
        return 0;
    }
    // Only received bytes are dropped. Answers still in replies_ survive, so a purge made before
    // the write does not lose the reply to it.
    if (flags & sys::PURGE_RXCLEAR) rx_.clear();
    return 1;
}

HANDLE Platform::create_event(const void* security, sys::BOOL manual, sys::BOOL initial, const char* name) {
    Call& c = record(Op::CreateEventA, nullptr);
    // For an event, a holds the manual-reset flag and b the initial state.
    c.a = static_cast<DWORD>(manual);
    c.b = static_cast<DWORD>(initial);
    c.null_pointers = security == nullptr && name == nullptr;
    const Outcome o = next(Op::CreateEventA);
    if (o.fail) {
        t_last_error = o.error;
        // Failure is null here, whereas create_file returns INVALID_HANDLE_VALUE.
        return nullptr;
    }
    HANDLE h = reinterpret_cast<HANDLE>(next_handle_);
    next_handle_ += 4;
    events_.insert(h);
    c.handle = h;
    return h;
}

sys::BOOL Platform::write_file(HANDLE h, const void* buf, DWORD count, DWORD* done, sys::OVERLAPPED* ov) {
    Call& c = record(Op::WriteFile, h);
    c.a = count;
    const auto* bytes = static_cast<const std::uint8_t*>(buf);
    // The bytes are copied into the record even when the write then fails; written_ gets only
    // those of accepted writes.
    c.data.assign(bytes, bytes + count);
    const Outcome o = next(Op::WriteFile);
    if (o.fail || !is_port(h)) {
        t_last_error = o.fail ? o.error : kInvalidHandle;
        return 0;
    }
    written_.insert(written_.end(), bytes, bytes + count);
    // Stored before the pending check, because a pending write reports its count only through
    // get_overlapped_result.
    transferred_[ov] = count;
    // One accepted write, pending or not, releases every queued answer. They stay separate chunks,
    // so a read still gets them one at a time; a failed write leaves them queued.
    while (!replies_.empty()) {
        rx_.push_back(std::move(replies_.front()));
        replies_.pop_front();
    }
    if (o.pending) {
        t_last_error = kIoPending;
        return 0;
    }
    if (done) *done = count;
    return 1;
}

sys::BOOL Platform::read_file(HANDLE h, void* buf, DWORD count, DWORD* done, sys::OVERLAPPED* ov) {
    return read_as(Op::ReadFile, h, buf, count, done, ov);
}

// False means no read was started and *started is untouched. True means the read was attempted,
// and *started may still be FALSE because it failed or went pending.
bool Platform::start_reply_read(HANDLE h, void* buf, DWORD count, DWORD* done, sys::OVERLAPPED* ov,
                                sys::BOOL* started) {
    if (!reply_reads_) return false;
    *started = read_as(Op::ReadReply, h, buf, count, done, ov);
    return true;
}

sys::BOOL Platform::read_as(Op op, HANDLE h, void* buf, DWORD count, DWORD* done, sys::OVERLAPPED* ov) {
    Call& c = record(op, h);
    c.a = count;
    const Outcome o = next(op);
    if (o.fail || !is_port(h)) {
        t_last_error = o.fail ? o.error : kInvalidHandle;
        return 0;
    }
    // With nothing on the line the read succeeds with 0 bytes, as a real port's read does when its
    // timeout runs out.
    DWORD n = 0;
    if (!rx_.empty()) {
        auto& chunk = rx_.front();
        // A read never joins two chunks. With a 7-byte chunk in front and a count of 3, this read
        // gets 3 bytes and the next gets at most the other 4.
        n = static_cast<DWORD>(std::min<std::size_t>(count, chunk.size()));
        // An empty chunk may have a null data(), which memcpy must not be given even for zero
        // bytes. Such a chunk yields one read of 0 bytes and is then removed.
        if (n != 0) std::memcpy(buf, chunk.data(), n);
        chunk.erase(chunk.begin(), chunk.begin() + n);
        if (chunk.empty()) rx_.pop_front();
    }
    transferred_[ov] = n;
    // The bytes are already in the buffer and gone from rx_; pending only hides the count, and
    // *done is left unwritten.
    if (o.pending) {
        t_last_error = kIoPending;
        return 0;
    }
    if (done) *done = n;
    return 1;
}

// Returns at once whatever ms is; the time is only recorded. The handle must be an open event, so
// a port handle gives WAIT_FAILED with error 6.
DWORD Platform::wait(HANDLE h, DWORD ms) {
    Call& c = record(Op::WaitForSingleObject, h);
    c.a = ms;
    const Outcome o = next(Op::WaitForSingleObject);
    if (o.fail) {
        t_last_error = o.error;
        return sys::WAIT_FAILED;
    }
    if (events_.count(h) == 0) {
        t_last_error = kInvalidHandle;
        return sys::WAIT_FAILED;
    }
    // The default 0 is WAIT_OBJECT_0, so an unscripted wait finds the event signalled.
    return o.wait_result;
}

// Does not block, whatever wait_flag says. A scripted count replaces the stored one, and an
// OVERLAPPED that no transfer used reports 0.
sys::BOOL Platform::get_overlapped_result(HANDLE h, sys::OVERLAPPED* ov, DWORD* done, sys::BOOL wait_flag) {
    Call& c = record(Op::GetOverlappedResult, h);
    c.a = static_cast<DWORD>(wait_flag);
    const Outcome o = next(Op::GetOverlappedResult);
    if (o.fail || !is_port(h)) {
        t_last_error = o.fail ? o.error : kInvalidHandle;
        return 0;
    }
    *done = o.has_count ? o.count : transferred_[ov];
    return 1;
}

// Nothing is undone: bytes taken by a pending read do not return to the line, and the stored count
// can still be fetched.
sys::BOOL Platform::cancel_io(HANDLE h) {
    record(Op::CancelIo, h);
    const Outcome o = next(Op::CancelIo);
    if (o.fail || !is_port(h)) {
        t_last_error = o.fail ? o.error : kInvalidHandle;
        return 0;
    }
    return 1;
}

}  // namespace vakor::fake

// The platform operations the core links against, forwarded to the fake.
namespace vakor::sys {

using fake::Platform;

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD creation,
                   DWORD flags, HANDLE tmpl) {
    return Platform::get().create_file(name, access, share, security, creation, flags, tmpl);
}
BOOL CloseHandle(HANDLE h) {
    return Platform::get().close_handle(h);
}
BOOL GetCommState(HANDLE h, DCB* dcb) {
    return Platform::get().get_comm_state(h, dcb);
}
BOOL SetCommState(HANDLE h, DCB* dcb) {
    return Platform::get().set_comm_state(h, dcb);
}
BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) {
    return Platform::get().get_comm_timeouts(h, t);
}
BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) {
    return Platform::get().set_comm_timeouts(h, t);
}
BOOL PurgeComm(HANDLE h, DWORD flags) {
    return Platform::get().purge_comm(h, flags);
}
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial, LPCSTR name) {
    return Platform::get().create_event(security, manual, initial, name);
}
BOOL WriteFile(HANDLE h, const void* buf, DWORD count, DWORD* done, OVERLAPPED* ov) {
    return Platform::get().write_file(h, buf, count, done, ov);
}
BOOL ReadFile(HANDLE h, void* buf, DWORD count, DWORD* done, OVERLAPPED* ov) {
    return Platform::get().read_file(h, buf, count, done, ov);
}
bool start_reply_read(HANDLE h, void* buf, DWORD count, DWORD* done, OVERLAPPED* ov, BOOL* started) {
    return Platform::get().start_reply_read(h, buf, count, done, ov, started);
}
DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
    return Platform::get().wait(h, ms);
}
BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* ov, DWORD* done, BOOL wait) {
    return Platform::get().get_overlapped_result(h, ov, done, wait);
}
BOOL CancelIo(HANDLE h) {
    return Platform::get().cancel_io(h);
}
// Successful operations leave the earlier value in place, so it tells something only straight
// after a call that failed or went pending.
DWORD GetLastError() {
    return fake::t_last_error;
}
void SetLastError(DWORD error) {
    fake::t_last_error = error;
}

}  // namespace vakor::sys

namespace vakor::fake {

TraceOutput& TraceOutput::get() {
    static TraceOutput instance;
    return instance;
}

std::vector<std::string> TraceOutput::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

std::string TraceOutput::last_line() const {
    std::lock_guard lock(mutex_);
    return lines_.empty() ? std::string() : lines_.back();
}

void TraceOutput::set_utc(std::int64_t microseconds) {
    std::lock_guard lock(mutex_);
    utc_us_ = microseconds;
}

void TraceOutput::append(const char* text, std::size_t size) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text, size);
    // Keeps the newest 16 lines; the 17th append drops the oldest.
    if (lines_.size() > 16) lines_.pop_front();
    errno = EIO;
    t_last_error = 1784;  // ERROR_INVALID_USER_BUFFER: any value the call did not leave
}

std::int64_t TraceOutput::utc() const {
    std::lock_guard lock(mutex_);
    return utc_us_;
}

std::int64_t TraceOutput::monotonic() {
    std::lock_guard lock(mutex_);
    // Steps first and then returns, so the first reading is 1,500,000 ns and the second 3,000,000.
    // Platform::reset() does not rewind it, so tests should compare differences.
    return monotonic_ns_ += kStepNs;
}

void TraceOutput::set_reconnect(sys::trace_seam::Reconnect note) {
    std::lock_guard lock(mutex_);
    reconnect_ = note;
}

sys::trace_seam::Reconnect TraceOutput::take_reconnect() {
    std::lock_guard lock(mutex_);
    // Reads and clears under one lock, so a note is handed out once and later callers get a
    // default Reconnect.
    return std::exchange(reconnect_, sys::trace_seam::Reconnect{});
}

}  // namespace vakor::fake

namespace vakor::sys::trace_seam {

bool read_switch(char* buffer, std::size_t capacity) {
    constexpr char kPath[] = "/fake/trace";
    // sizeof counts the terminating zero, so the 11-character path needs a capacity of 12. A
    // smaller buffer is left untouched.
    if (capacity < sizeof kPath) return false;
    std::memcpy(buffer, kPath, sizeof kPath);
    return true;
}
Destination open_standard_error() {
    return kNoDestination;
}
Destination open_debug_output() {
    return kNoDestination;
}
// The path is ignored and 7 is only a token: append() disregards the destination and stores the
// text in TraceOutput.
Destination open_file(const char*) {
    return 7;
}
void append(Destination, const char* text, std::size_t size) {
    fake::TraceOutput::get().append(text, size);
}
std::int64_t utc_microseconds() {
    return fake::TraceOutput::get().utc();
}
std::int64_t monotonic_nanoseconds() {
    return fake::TraceOutput::get().monotonic();
}
std::uint32_t process_id() {
    return fake::TraceOutput::kProcessId;
}
std::uint32_t thread_id() {
    return fake::TraceOutput::kThreadId;
}
void yield_thread() {}
// Captures both values that TraceOutput::append overwrites, so it has to run before the write,
// with restore_error_state after it.
ErrorState save_error_state() {
    return ErrorState{errno, fake::t_last_error};
}
void restore_error_state(const ErrorState& state) {
    errno = state.error_number;
    fake::t_last_error = state.last_error;
}

// The argument is ignored, so the note goes to whichever caller asks first.
Reconnect take_reconnect(std::int32_t) {
    return fake::TraceOutput::get().take_reconnect();
}

}  // namespace vakor::sys::trace_seam
