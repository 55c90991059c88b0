// Network ports: the handle table, the connection (connect, negotiate, settings, purge,
// reconnect) and the overlapped transfers, over the socket seam.
//
// Like the POSIX layer, a transfer that cannot finish at once is pending and progresses
// only inside WaitForSingleObject, GetOverlappedResult and CancelIo on the caller's
// thread: no thread is started. Received bytes go through the Telnet parser into the
// port's receive buffer; only data bytes reach it, so commands, notifications and late
// answers never count toward a read or its interval timing. Everything is fixed storage.
#include "platform/net/ports.hpp"

#include <atomic>
#include <cstring>

#include "platform/line_rule.hpp"
#include "platform/net/host.hpp"
#include "platform/net/mapping.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/telnet.hpp"
#include "platform/read_timing.hpp"

namespace vakor::net {

namespace {

using namespace sys;

constexpr std::size_t kSlots = 256;  // one per port name COM1..COM256
constexpr Nanos kMs = 1'000'000;
constexpr Nanos kOpenBound = 3000 * kMs;      // connect and negotiate
constexpr Nanos kSettingsBound = 1000 * kMs;  // the four SETs and their answers
constexpr Nanos kPurgeBound = 500 * kMs;      // PURGE-DATA and its answer
constexpr Nanos kRefusalWindow = 200 * kMs;   // raw TCP: the server's close after a connect
constexpr Nanos kFirstAckCheck = kMs / 5;     // a write: first look at the unacknowledged count
constexpr Nanos kLongestAckCheck = 8 * kMs;   // and at most this far apart
constexpr std::size_t kReceiveChunk = 512;
constexpr int kReadsPerPass = 8;
constexpr DWORD kErrorTimeout = 1460;  // ERROR_TIMEOUT: the server did not answer

// The table's lock: a flag, constant-initialised, so there is nothing to set up at load.
// It is held only for a few loads and stores, never across a wait.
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

class Guard {
public:
    Guard() { g_lock.lock(); }
    ~Guard() { g_lock.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

enum class Kind : std::uint8_t { None, Read, Write };

struct Transfer {
    Kind kind = Kind::None;  // written under the lock (the event scans read it)
    HANDLE event = nullptr;
    OVERLAPPED* overlapped = nullptr;
    const void* owner = nullptr;  // the thread that started it
    std::uint8_t* in = nullptr;
    const std::uint8_t* out = nullptr;
    DWORD count = 0;
    DWORD done = 0;
    Nanos total_deadline = kNever;
    Nanos interval = 0;
    Nanos last_byte = 0;
    bool at_once = false;
    bool first_byte = false;
    std::size_t wire = 0;  // a write: its bytes as they go on the wire (0xFF doubled)
    Nanos check_at = 0;    // a write: when to look at the unacknowledged count again
    Nanos check_step = 0;
};

// The four line settings in the DCB's codes.
struct Line {
    DWORD baud = 9600;
    BYTE size = 8;
    BYTE parity = 0;
    BYTE stop = 0;
    bool operator==(const Line&) const = default;
};

struct Port {
    // Guarded by g_lock.
    std::uintptr_t handle = 0;  // 0: free
    int refs = 0;
    Socket socket = kNoSocket;  // a close on another thread wakes a wait on it
    char name[kMaxMappingLine + 1] = {};
    Transfer read{};
    Transfer write{};
    std::atomic<bool> closed{false};

    // Used by the one thread that calls on the port (calls on a port never overlap).
    Mapping mapping{};
    bool connected = false;
    Telnet telnet{};
    bool has_confirmed = false;  // the server has confirmed a setting since the open
    Line line{};                 // what the server last confirmed (raw TCP: the mapping's)
    COMMTIMEOUTS timeouts{};
    std::uint8_t rx[2048] = {};  // data received, not yet read
    std::size_t rx_begin = 0, rx_end = 0;
    std::uint8_t tx[1024] = {};  // bytes for the socket, in the order they go
    std::size_t tx_begin = 0, tx_end = 0;
};

constinit Port g_ports[kSlots];
constinit std::uintptr_t g_next_handle = kFirstNetHandle;  // guarded by g_lock
thread_local char t_thread_token = 0;

const void* this_thread() {
    return &t_thread_token;
}

bool in_range(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    return value >= kFirstNetHandle && value <= kLastNetHandle;
}

// The entry of a handle still in use (closed or not), under the lock.
Port* slot_of(HANDLE handle) {
    if (!in_range(handle)) return nullptr;
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    Port* port = &g_ports[value % kSlots];
    return port->handle == value ? port : nullptr;
}

bool rfc2217(const Port& port) {
    return port.mapping.scheme == Scheme::Rfc2217;
}

bool tx_empty(const Port& port) {
    return port.tx_begin == port.tx_end;
}

void compact(std::uint8_t* buffer, std::size_t& begin, std::size_t& end) {
    if (begin == 0) return;
    std::memmove(buffer, buffer + begin, end - begin);
    end -= begin;
    begin = 0;
}

// Appends whole to the send queue; false when it does not fit.
bool queue(Port& port, const std::uint8_t* bytes, std::size_t count) {
    compact(port.tx, port.tx_begin, port.tx_end);
    if (sizeof port.tx - port.tx_end < count) return false;
    std::memcpy(port.tx + port.tx_end, bytes, count);
    port.tx_end += count;
    return true;
}

// The connection is gone (or given up): reset, so that nothing still queued is delivered.
void lose(Port& port) {
    Socket socket = kNoSocket;
    {
        Guard guard;
        socket = port.socket;
        port.socket = kNoSocket;
    }
    close(socket, true);
    port.connected = false;
    port.tx_begin = port.tx_end = 0;
}

// Sends what the socket takes of the send queue; returns how many bytes it took.
std::size_t send_queued(Port& port) {
    std::size_t total = 0;
    while (port.connected && !tx_empty(port)) {
        std::size_t sent = 0;
        const Status status =
            send_some(port.socket, port.tx + port.tx_begin, port.tx_end - port.tx_begin, &sent);
        if (status == Status::WouldBlock || (status == Status::Ok && sent == 0)) break;
        if (status != Status::Ok) {
            lose(port);
            break;
        }
        port.tx_begin += sent;
        total += sent;
    }
    if (tx_empty(port)) port.tx_begin = port.tx_end = 0;
    return total;
}

// Takes what the socket holds, as far as the buffers have room: data bytes into rx,
// replies into the send queue.
void receive_queued(Port& port) {
    // A bounded number of reads per pass, so that a server that never stops sending
    // cannot keep a caller from its deadline.
    for (int reads = 0; reads < kReadsPerPass && port.connected; ++reads) {
        compact(port.rx, port.rx_begin, port.rx_end);
        compact(port.tx, port.tx_begin, port.tx_end);
        // A reply can be 2 bytes longer than the bytes read (its request began in an
        // earlier read), so the send queue keeps 3 bytes more than the read takes.
        std::size_t room = sizeof port.rx - port.rx_end;
        const std::size_t tx_room = sizeof port.tx - port.tx_end;
        room = tx_room < 3 ? 0 : room < tx_room - 3 ? room : tx_room - 3;
        if (room > kReceiveChunk) room = kReceiveChunk;
        if (room == 0) return;
        std::uint8_t chunk[kReceiveChunk];
        std::size_t got = 0;
        const Status status = receive_some(port.socket, chunk, room, &got);
        if (status == Status::WouldBlock) return;
        if (status != Status::Ok) {
            lose(port);
            return;
        }
        if (!rfc2217(port)) {
            std::memcpy(port.rx + port.rx_end, chunk, got);
            port.rx_end += got;
        } else {
            Telnet::Output out{port.rx + port.rx_end, sizeof port.rx - port.rx_end, 0,
                               port.tx + port.tx_end, sizeof port.tx - port.tx_end, 0};
            port.telnet.feed(chunk, got, out);  // takes all: both buffers have the room
            port.rx_end += out.data_length;
            port.tx_end += out.reply_length;
        }
        if (got < room) return;  // the socket had no more: the next wait says when it has
    }
}

// One pass over the socket without waiting: send what is queued, take what came, send the
// replies it asked for.
void pump(Port& port) {
    send_queued(port);
    receive_queued(port);
    send_queued(port);
}

// Waits until the socket can move something or the deadline passes, then pumps.
void wait_and_pump(Port& port, Nanos deadline) {
    if (!port.connected) return;
    const bool rx_room = port.rx_end - port.rx_begin < sizeof port.rx && port.tx_end < sizeof port.tx - 3;
    Ready ready;
    const Status status = wait(port.socket, rx_room, !tx_empty(port), deadline, &ready);
    if (status == Status::Ok) {
        pump(port);
    } else if (status != Status::WouldBlock) {
        lose(port);
    }
}

// Pumps until done() holds, the connection is gone, or the deadline passes.
template <typename Done>
bool pump_until(Port& port, Nanos deadline, Done done) {
    send_queued(port);  // what came meanwhile is read once the wait says it is there
    while (port.connected && !done()) {
        if (now_ns() >= deadline) return false;
        wait_and_pump(port, deadline);
    }
    return port.connected && done();
}

// Connects to the mapped server and negotiates, within kOpenBound after the name is
// resolved. 0, or the Win32 error for the open.
DWORD connect_port(Port& port) {
    Endpoint endpoints[kMaxEndpoints];
    Status status = Status::Ok;
    const int count = resolve(port.mapping.host, port.mapping.port, endpoints, kMaxEndpoints, &status);
    const Nanos deadline = now_ns() + kOpenBound;
    port.telnet = Telnet{};
    port.rx_begin = port.rx_end = port.tx_begin = port.tx_end = 0;
    for (int i = 0; i < count && !port.connected; ++i) {
        const Nanos now = now_ns();
        if (now >= deadline) break;
        const Nanos own_deadline = now + (deadline - now) / (count - i);  // the rest share what remains
        Socket socket = kNoSocket;
        status = connect_start(endpoints[i], &socket);
        if (status == Status::WouldBlock) {
            Ready ready;
            status = wait(socket, false, true, own_deadline, &ready);
            status = status == Status::Ok ? connect_result(socket) : Status::Lost;
        }
        if (status != Status::Ok) {
            close(socket, true);
            continue;
        }
        {
            Guard guard;
            port.socket = socket;
        }
        port.connected = true;
    }
    if (!port.connected) return ERROR_FILE_NOT_FOUND;

    if (rfc2217(port)) {
        std::uint8_t requests[9];
        queue(port, requests, port.telnet.start(requests));
        if (!pump_until(port, deadline, [&] { return port.telnet.negotiated() || port.telnet.refused(); }) ||
            !port.telnet.negotiated()) {
            lose(port);
            return ERROR_FILE_NOT_FOUND;
        }
    } else {
        // A server that refuses this client (ser2net: a second client gets "Port already
        // in use" as data) closes at once: wait the window out and see.
        pump_until(port, now_ns() + kRefusalWindow, [] { return false; });
        if (!port.connected) return ERROR_FILE_NOT_FOUND;
    }
    port.rx_begin = port.rx_end = 0;  // what came before the port was open is no one's
    return ERROR_SUCCESS;
}

ComPortSettings to_com_port(const Line& line) {
    constexpr std::uint8_t kStopSize[] = {1, 3, 2};  // one, one and a half, two
    return ComPortSettings{line.baud, line.size, static_cast<std::uint8_t>(line.parity + 1),
                           kStopSize[line.stop]};
}

// Sends the four SETs and waits for their answers; true when all four came and repeat
// what was asked.
bool exchange_settings(Port& port, const Line& line) {
    const ComPortSettings wanted = to_com_port(line);
    std::uint8_t sets[kSetsCapacity];
    port.telnet.clear_answers();
    if (!queue(port, sets, encode_settings(wanted, sets))) return false;
    const bool answered =
        pump_until(port, now_ns() + kSettingsBound, [&] { return port.telnet.answers().all_settings(); });
    return answered && port.telnet.answers().settings == wanted;
}

// Applies the four settings: 0, or the Win32 error.
DWORD apply_line(Port& port, const Line& line) {
    if (!rfc2217(port)) return line == port.line ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    // Not connected: the open's server went away (a refusal), or a later loss, which
    // the next transmit's purge mends.
    if (!port.connected) return port.has_confirmed ? ERROR_DEVICE_NOT_CONNECTED : ERROR_FILE_NOT_FOUND;
    if (exchange_settings(port, line)) {
        port.line = line;
        port.has_confirmed = true;
        return ERROR_SUCCESS;
    }
    if (!port.connected) return port.has_confirmed ? ERROR_DEVICE_NOT_CONNECTED : ERROR_FILE_NOT_FOUND;
    // Refused: the server may have taken some of the four, so the last confirmed ones go
    // again, and their answers are waited for here rather than met by the next exchange.
    if (port.has_confirmed) exchange_settings(port, port.line);
    return ERROR_INVALID_PARAMETER;
}

// A lost connection, mended: connect, negotiate, and the last confirmed settings again.
bool reconnect(Port& port) {
    if (connect_port(port) != ERROR_SUCCESS) return false;
    if (rfc2217(port) && port.has_confirmed && !exchange_settings(port, port.line)) {
        lose(port);
        return false;
    }
    return true;
}

void set_result(OVERLAPPED* overlapped, DWORD error, DWORD count) {
    overlapped->Internal = error;
    overlapped->InternalHigh = count;
}

BOOL result_of(const OVERLAPPED& overlapped, DWORD* count) {
    if (count != nullptr) *count = static_cast<DWORD>(overlapped.InternalHigh);
    const auto error = static_cast<DWORD>(overlapped.Internal);
    if (error == ERROR_SUCCESS) return 1;
    SetLastError(error);
    return 0;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return 0;
}

Port* acquire(HANDLE handle) {
    {
        Guard guard;
        Port* port = slot_of(handle);
        if (port != nullptr && !port->closed.load(std::memory_order_relaxed)) {
            ++port->refs;
            return port;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

// The last reference has gone: the socket closes (reset when bytes may still be
// unsent: a door command must never arrive late) and the entry is free.
void release(Port* port) {
    {
        Guard guard;
        if (--port->refs > 0) return;
    }
    std::size_t unacknowledged_bytes = 0;
    const bool unsent =
        !tx_empty(*port) ||
        (port->connected &&
         (unacknowledged(port->socket, &unacknowledged_bytes) != Status::Ok || unacknowledged_bytes > 0));
    Socket socket = kNoSocket;
    {
        Guard guard;
        socket = port->socket;
        port->socket = kNoSocket;
        port->handle = 0;
        port->name[0] = '\0';
    }
    close(socket, unsent);
    port->connected = false;
}

class PortRef {
public:
    explicit PortRef(HANDLE handle) : port_(acquire(handle)) {}
    ~PortRef() {
        if (port_ != nullptr) release(port_);
    }
    PortRef(const PortRef&) = delete;
    PortRef& operator=(const PortRef&) = delete;
    Port* operator->() const { return port_; }
    Port& operator*() const { return *port_; }
    explicit operator bool() const { return port_ != nullptr; }
    Port* take() {
        Port* port = port_;
        port_ = nullptr;
        return port;
    }

private:
    Port* port_;
};

// Ends a transfer: its result into the OVERLAPPED, its event set, its reference dropped.
void finish(Port& port, Transfer& transfer, DWORD error) {
    set_result(transfer.overlapped, error, transfer.done);
    const HANDLE event = transfer.event;
    {
        Guard guard;
        transfer.kind = Kind::None;
        transfer.owner = nullptr;
    }
    set_event(event, true);
    release(&port);
}

// Moves received data into a read's buffer.
void take(Port& port, Transfer& read, Nanos now) {
    std::size_t count = port.rx_end - port.rx_begin;
    if (count > read.count - read.done) count = read.count - read.done;
    if (count == 0) return;
    std::memcpy(read.in + read.done, port.rx + port.rx_begin, count);
    port.rx_begin += count;
    read.done += static_cast<DWORD>(count);
    read.last_byte = now;
}

// Encodes what of a write the send queue takes.
void fill(Port& port, Transfer& write) {
    if (write.done == write.count) return;
    compact(port.tx, port.tx_begin, port.tx_end);
    std::size_t consumed = 0;
    std::size_t written = 0;
    if (rfc2217(port)) {
        written = encode_data(write.out + write.done, write.count - write.done, port.tx + port.tx_end,
                              sizeof port.tx - port.tx_end, &consumed);
    } else {
        consumed = write.count - write.done;
        if (consumed > sizeof port.tx - port.tx_end) consumed = sizeof port.tx - port.tx_end;
        std::memcpy(port.tx + port.tx_end, write.out + write.done, consumed);
        written = consumed;
    }
    port.tx_end += written;
    write.wire += written;
    write.done += static_cast<DWORD>(consumed);
}

// Runs a pending transfer until it finishes (true) or wait_deadline passes (false); a
// wait_deadline already passed makes one pass without sleeping.
bool progress(Port& port, Transfer& transfer, Nanos wait_deadline) {
    bool looked = false;
    for (;;) {
        if (port.closed.load(std::memory_order_acquire)) {
            finish(port, transfer, ERROR_OPERATION_ABORTED);
            return true;
        }
        const Nanos now = now_ns();
        Nanos wake_at = kNever;
        if (transfer.kind == Kind::Read) {
            take(port, transfer, now);
            const bool drained = port.rx_begin == port.rx_end;
            if (transfer.done == transfer.count) {
                finish(port, transfer, ERROR_SUCCESS);
                return true;
            }
            if (!port.connected && drained) {
                // What came before the loss is the read's; without any, the loss is.
                finish(port, transfer, transfer.done > 0 ? ERROR_SUCCESS : ERROR_DEVICE_NOT_CONNECTED);
                return true;
            }
            wake_at =
                read_deadline(transfer.interval, transfer.total_deadline, transfer.done, transfer.last_byte);
            if (wake_at <= now ||
                (looked && (transfer.at_once || (transfer.first_byte && transfer.done > 0)))) {
                finish(port, transfer, ERROR_SUCCESS);  // a read that times out succeeds with what it has
                return true;
            }
        } else {
            // Encode and send until the socket is full or the write is all handed over.
            bool moved = false;
            for (;;) {
                fill(port, transfer);
                const std::size_t sent = send_queued(port);
                moved = moved || sent > 0;
                if (sent == 0 || !port.connected || !tx_empty(port) || transfer.done == transfer.count) break;
            }
            if (!port.connected) {
                finish(port, transfer, ERROR_DEVICE_NOT_CONNECTED);
                return true;
            }
            if (!tx_empty(port)) {
                // The socket is full. With the smallest send buffer Linux does not always
                // report it writable again when acknowledgements free room (a stopped
                // server's kernel acknowledges late), so the send is also tried again
                // after a pause that grows while nothing moves.
                if (moved) transfer.check_step = kFirstAckCheck;
                if (moved || now >= transfer.check_at) {
                    transfer.check_at = now + transfer.check_step;
                    if (transfer.check_step < kLongestAckCheck) transfer.check_step *= 2;
                }
                wake_at = transfer.check_at;
            } else if (transfer.done == transfer.count) {
                // Handed over: finished once the peer has acknowledged all but this
                // write's own bytes (the minimal send buffer keeps that short).
                if (now >= transfer.check_at) {
                    std::size_t pending = 0;
                    if (unacknowledged(port.socket, &pending) != Status::Ok) {
                        lose(port);
                        finish(port, transfer, ERROR_DEVICE_NOT_CONNECTED);
                        return true;
                    }
                    if (pending <= transfer.wire) {
                        finish(port, transfer, ERROR_SUCCESS);
                        return true;
                    }
                    transfer.check_at = now + transfer.check_step;
                    if (transfer.check_step < kLongestAckCheck) transfer.check_step *= 2;
                }
                wake_at = transfer.check_at;
            }
            if (transfer.total_deadline <= now) {
                finish(port, transfer, ERROR_SUCCESS);  // a write timeout ends it with what was handed over
                return true;
            }
            if (transfer.total_deadline < wake_at) wake_at = transfer.total_deadline;
        }
        if (looked && wait_deadline <= now) return false;
        looked = true;
        wait_and_pump(port, wake_at < wait_deadline ? wake_at : wait_deadline);
    }
}

// The transfer that holds an event or an OVERLAPPED, and its port, under the lock.
Transfer* find_transfer(HANDLE event, const OVERLAPPED* overlapped, Port** port) {
    Guard guard;
    for (Port& entry : g_ports) {
        if (entry.handle == 0) continue;
        for (Transfer* transfer : {&entry.read, &entry.write}) {
            if (transfer->kind == Kind::None) continue;
            if ((event != nullptr && transfer->event == event) ||
                (overlapped != nullptr && transfer->overlapped == overlapped)) {
                *port = &entry;
                return transfer;
            }
        }
    }
    return nullptr;
}

// The checks ReadFile and WriteFile start with, then the transfer set up on the port; it
// holds a reference of its own. nullptr with the last error set when a check fails.
Transfer* start(HANDLE handle, Kind kind, const void* buffer, DWORD count, DWORD* done,
                OVERLAPPED* overlapped, Port** out) {
    if (done != nullptr) *done = 0;
    if (overlapped == nullptr || (buffer == nullptr && count > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PortRef port(handle);
    if (!port) return nullptr;
    Transfer& transfer = kind == Kind::Read ? port->read : port->write;
    const Nanos now = now_ns();
    {
        Guard guard;
        if (transfer.kind != Kind::None) {  // one transfer of each kind at a time
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        transfer = Transfer{};
        transfer.kind = kind;
        transfer.event = overlapped->hEvent;
        transfer.overlapped = overlapped;
        transfer.owner = this_thread();
    }
    transfer.count = count;
    transfer.last_byte = now;
    set_result(overlapped, ERROR_IO_PENDING, 0);
    set_event(overlapped->hEvent, false);  // a transfer's start resets its event
    *out = port.take();
    return &transfer;
}

// Ends the calling thread's pending transfers on the port (of the kinds given). A write
// cut short resets the connection: the rest of it must never reach the device late.
void abort_own(Port& port, bool reads, bool writes) {
    const void* me = this_thread();
    if (reads && port.read.kind != Kind::None && port.read.owner == me) {
        finish(port, port.read, ERROR_OPERATION_ABORTED);
    }
    if (writes && port.write.kind != Kind::None && port.write.owner == me) {
        lose(port);
        finish(port, port.write, ERROR_OPERATION_ABORTED);
    }
}

}  // namespace

bool is_net_handle(HANDLE handle) {
    return in_range(handle);
}

bool open_if_mapped(const char* name, HANDLE* result) {
    static_assert(kSlots <= kLastNetHandle - kFirstNetHandle);
    Mapping mapping;
    switch (find_mapping(name, &mapping)) {
        case Lookup::NotMapped:
            return false;
        case Lookup::Mapped:
            break;
        case Lookup::Malformed:
        case Lookup::Unreadable:
            // Never a fall-back to the serial port of the same name: door commands would
            // go to whatever is connected there.
            *result = INVALID_HANDLE_VALUE;
            SetLastError(ERROR_FILE_NOT_FOUND);
            return true;
    }
    *result = INVALID_HANDLE_VALUE;
    const std::size_t name_length = std::strlen(name);
    Port* port = nullptr;
    {
        Guard guard;
        for (const Port& entry : g_ports) {
            if (entry.handle != 0 && !entry.closed.load(std::memory_order_relaxed) &&
                std::strcmp(entry.name, name) == 0) {
                SetLastError(ERROR_ACCESS_DENIED);  // one open per mapped name in the process
                return true;
            }
        }
        for (std::size_t tries = 0; tries < kSlots && g_next_handle <= kLastNetHandle; ++tries) {
            const std::uintptr_t value = g_next_handle++;
            Port& entry = g_ports[value % kSlots];
            if (entry.handle != 0) continue;
            entry.handle = value;
            entry.refs = 1;  // the table's own, dropped by close_port
            entry.closed.store(false, std::memory_order_relaxed);
            entry.socket = kNoSocket;
            std::memcpy(entry.name, name, name_length + 1);  // a mapped name fits: it came from a line
            port = &entry;
            break;
        }
    }
    if (port == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return true;
    }
    port->mapping = mapping;
    port->connected = false;
    port->has_confirmed = false;
    port->line = Line{mapping.baud, mapping.size, mapping.parity, mapping.stop};
    port->timeouts = COMMTIMEOUTS{};
    const DWORD error = connect_port(*port);
    if (error != ERROR_SUCCESS) {
        {
            Guard guard;
            port->handle = 0;
            port->refs = 0;
            port->name[0] = '\0';
        }
        SetLastError(error);
        return true;
    }
    *result = reinterpret_cast<HANDLE>(port->handle);
    return true;
}

BOOL close_port(HANDLE handle) {
    Port* port = nullptr;
    {
        Guard guard;
        port = slot_of(handle);
        if (port == nullptr || port->closed.load(std::memory_order_relaxed))
            return fail(ERROR_INVALID_HANDLE);
        port->closed.store(true, std::memory_order_release);
        // A transfer waiting on another thread wakes and ends as aborted.
        if (port->refs > 1 && port->socket != kNoSocket) wake(port->socket);
    }
    release(port);
    return 1;
}

BOOL get_comm_state(HANDLE handle, DCB* dcb) {
    if (dcb == nullptr) return fail(ERROR_INVALID_PARAMETER);
    PortRef port(handle);
    if (!port) return 0;
    // What the server last confirmed; a lost connection does not change it.
    *dcb = DCB{};
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = port->line.baud;
    dcb->fBinary = 1;
    dcb->fDtrControl = 1;  // DTR_CONTROL_ENABLE
    dcb->fRtsControl = 1;  // RTS_CONTROL_ENABLE
    dcb->fTXContinueOnXoff = 1;
    dcb->XonLim = 2048;
    dcb->XoffLim = 512;
    dcb->ByteSize = port->line.size;
    dcb->Parity = port->line.parity;
    dcb->StopBits = port->line.stop;
    dcb->XonChar = 0x11;
    dcb->XoffChar = 0x13;
    return 1;
}

BOOL set_comm_state(HANDLE handle, DCB* dcb) {
    if (dcb == nullptr) return fail(ERROR_INVALID_PARAMETER);
    PortRef port(handle);
    if (!port) return 0;
    // Refused before anything is sent, by the rule every port follows (a rate of 0 among
    // them: to an RFC 2217 server it would be a query).
    if (!is_valid_line(dcb->BaudRate, dcb->ByteSize, dcb->Parity, dcb->StopBits)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const DWORD error = apply_line(*port, Line{dcb->BaudRate, dcb->ByteSize, dcb->Parity, dcb->StopBits});
    return error == ERROR_SUCCESS ? 1 : fail(error);
}

BOOL get_comm_timeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    if (timeouts == nullptr) return fail(ERROR_INVALID_PARAMETER);
    PortRef port(handle);
    if (!port) return 0;
    *timeouts = port->timeouts;
    return 1;
}

BOOL set_comm_timeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    if (timeouts == nullptr) return fail(ERROR_INVALID_PARAMETER);
    PortRef port(handle);
    if (!port) return 0;
    if (timeouts->ReadIntervalTimeout == MAXDWORD && timeouts->ReadTotalTimeoutMultiplier == MAXDWORD &&
        timeouts->ReadTotalTimeoutConstant == MAXDWORD) {
        return fail(ERROR_INVALID_PARAMETER);  // as Win32 refuses it
    }
    port->timeouts = *timeouts;
    return 1;
}

BOOL purge_comm(HANDLE handle, DWORD flags) {
    constexpr DWORD kKnown = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
    if ((flags & ~kKnown) != 0) return fail(ERROR_INVALID_PARAMETER);
    PortRef port(handle);
    if (!port) return 0;
    if ((flags & (PURGE_TXABORT | PURGE_RXABORT)) != 0) {
        abort_own(*port, (flags & PURGE_RXABORT) != 0, (flags & PURGE_TXABORT) != 0);
    }
    if ((flags & PURGE_TXCLEAR) != 0) {
        // Nothing is sent: what was handed to the socket counts as sent (a purge at the
        // server would eat the previous command's unsent bytes). A connection found lost
        // here is mended, within the open's bound, and the transmit goes on.
        pump(*port);
        if (!port->connected && !reconnect(*port)) return fail(ERROR_DEVICE_NOT_CONNECTED);
    }
    if ((flags & PURGE_RXCLEAR) != 0) {
        port->rx_begin = port->rx_end = 0;  // what is held here
        if (!port->connected) return fail(ERROR_DEVICE_NOT_CONNECTED);
        if (!rfc2217(*port)) {
            pump(*port);  // raw TCP: what can be read at once
            port->rx_begin = port->rx_end = 0;
            return port->connected ? 1 : fail(ERROR_DEVICE_NOT_CONNECTED);
        }
        // The server's buffer too: every data byte before the answer is dropped.
        std::uint8_t purge[7];
        port->telnet.clear_answers();
        port->telnet.drop_data_until_purged();
        if (!queue(*port, purge, encode_purge(kPurgeReceiveBuffer, purge)) ||
            !pump_until(*port, now_ns() + kPurgeBound, [&] { return port->telnet.answers().purge; })) {
            port->telnet.stop_dropping();
            return fail(port->connected ? kErrorTimeout : ERROR_DEVICE_NOT_CONNECTED);
        }
    }
    return 1;
}

BOOL read_file(HANDLE handle, void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) {
    Port* port = nullptr;
    Transfer* transfer = start(handle, Kind::Read, buffer, count, done, overlapped, &port);
    if (transfer == nullptr) return 0;
    transfer->in = static_cast<std::uint8_t*>(buffer);
    const ReadTiming timing = read_timing(port->timeouts, transfer->last_byte, count);
    transfer->interval = timing.interval;
    transfer->total_deadline = timing.total_deadline;
    transfer->at_once = timing.at_once;
    transfer->first_byte = timing.first_byte;
    // Bytes already waiting are taken now and count as arriving when the read starts.
    if (count == 0) {
        finish(*port, *transfer, ERROR_SUCCESS);
    } else if (!progress(*port, *transfer, now_ns())) {
        return fail(ERROR_IO_PENDING);
    }
    return result_of(*overlapped, done);
}

BOOL write_file(HANDLE handle, const void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) {
    Port* port = nullptr;
    Transfer* transfer = start(handle, Kind::Write, buffer, count, done, overlapped, &port);
    if (transfer == nullptr) return 0;
    transfer->out = static_cast<const std::uint8_t*>(buffer);
    transfer->total_deadline =
        sys::total_deadline(transfer->last_byte, port->timeouts.WriteTotalTimeoutMultiplier,
                            port->timeouts.WriteTotalTimeoutConstant, count);
    transfer->check_step = kFirstAckCheck;
    if (count == 0) {
        finish(*port, *transfer, ERROR_SUCCESS);
    } else if (!progress(*port, *transfer, now_ns())) {
        return fail(ERROR_IO_PENDING);
    }
    return result_of(*overlapped, done);
}

BOOL get_overlapped_result(HANDLE, OVERLAPPED* overlapped, DWORD* done, BOOL wait) {
    if (overlapped == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (static_cast<DWORD>(overlapped->Internal) == ERROR_IO_PENDING) {
        // Found through the OVERLAPPED, not the handle: a port closed meanwhile still
        // gives the transfer's own end (aborted).
        Port* port = nullptr;
        Transfer* transfer = find_transfer(nullptr, overlapped, &port);
        if (transfer == nullptr) return fail(ERROR_INVALID_PARAMETER);
        if (!progress(*port, *transfer, wait ? kNever : now_ns())) {
            if (done != nullptr) *done = transfer->done;
            return fail(ERROR_IO_INCOMPLETE);
        }
    }
    return result_of(*overlapped, done);
}

BOOL cancel_io(HANDLE handle) {
    Port* port = nullptr;
    {
        Guard guard;
        port = slot_of(handle);  // also on a port closed meanwhile
        if (port != nullptr) ++port->refs;
    }
    if (port != nullptr) {
        abort_own(*port, true, true);
        release(port);
    }
    PortRef live(handle);
    return live ? 1 : 0;
}

bool owns_event(HANDLE event) {
    Port* port = nullptr;
    return event != nullptr && find_transfer(event, nullptr, &port) != nullptr;
}

DWORD wait_event(HANDLE event, DWORD milliseconds) {
    Port* port = nullptr;
    Transfer* transfer = find_transfer(event, nullptr, &port);
    if (transfer == nullptr) return WAIT_OBJECT_0;  // it finished meanwhile
    const Nanos deadline =
        milliseconds == INFINITE ? kNever : now_ns() + static_cast<Nanos>(milliseconds) * kMs;
    return progress(*port, *transfer, deadline) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void forget_event(HANDLE event) {
    Port* port = nullptr;
    Transfer* transfer = find_transfer(event, nullptr, &port);
    if (transfer == nullptr) return;
    // Dropped unfinished (the library never does this): its OVERLAPPED may be gone.
    {
        Guard guard;
        transfer->kind = Kind::None;
        transfer->owner = nullptr;
    }
    release(port);
}

}  // namespace vakor::net
