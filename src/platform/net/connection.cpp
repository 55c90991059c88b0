// SPDX-License-Identifier: MIT
// The network transports: the connection (connect, negotiate, settings, purge, reconnect)
// and the overlapped transfers of a mapped port that leads to a server, over the socket seam.
//
// Like the POSIX layer, a transfer that cannot finish at once is pending and progresses
// only inside WaitForSingleObject, GetOverlappedResult and CancelIo on the caller's
// thread: no thread is started. Received bytes go through the Telnet parser into the
// port's receive buffer; only data bytes reach it, so commands, notifications and late
// answers never count toward a read or its interval timing. Everything is fixed storage.
#include "platform/net/connection.hpp"

#include <cstring>

#include "common/reply_length.hpp"
#include "platform/mapped/host.hpp"
#include "platform/mapped/table.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/telnet.hpp"
#include "platform/read_timing.hpp"
#include "platform/reason.hpp"

namespace vakor::net {

namespace {

using namespace sys;
using mapped::Guard;
using mapped::kSlots;
using mapped::Line;
using mapped::Scheme;
using Port = mapped::Entry;
using mapped::set_event;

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

bool rfc2217(const Port& port) {
    return port.mapping.scheme == Scheme::Rfc2217;
}

// The reason for a failure of this port: "HOST:PORT: what" (an IPv6 address in brackets).
void give_reason(const Port& port, const char* what) {
    const bool v6 = std::strchr(port.mapping.host, ':') != nullptr;
    reason::set(v6 ? "[" : "");
    reason::append(port.mapping.host);
    reason::append(v6 ? "]:" : ":");
    reason::append_number(port.mapping.port);
    reason::append(": ");
    reason::append(what);
}

// A line's settings as "9600 8N1", added to the reason.
void append_line(const Line& line) {
    constexpr char kParity[] = "NOEMS";
    constexpr const char* kStop[] = {"1", "1.5", "2"};
    reason::append_number(line.baud);
    reason::append(" ");
    reason::append_number(line.size);
    const char parity[2] = {line.parity < 5 ? kParity[line.parity] : '?', '\0'};
    reason::append(parity);
    reason::append(line.stop < 3 ? kStop[line.stop] : "?");
}

// What the server sent before it closed (ser2net's "Port already in use"), quoted, where it
// is text.
void append_server_text(const Port& port) {
    const bool held = port.net.rx_end > port.net.rx_begin;
    const std::uint8_t* bytes = held ? port.net.rx + port.net.rx_begin : port.net.said;
    const std::size_t size = held ? port.net.rx_end - port.net.rx_begin : port.net.said_size;
    if (size == 0) {
        reason::append(" (busy with another client?)");
        return;
    }
    char text[64];
    std::size_t n = 0;
    for (std::size_t i = 0; i < size && n + 1 < sizeof text; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c == '\r' || c == '\n') {
            if (n > 0) break;
            continue;
        }
        text[n++] = c >= 0x20 && c < 0x7F ? c : '?';
    }
    if (n == 0) return;
    reason::append(", saying \"");
    reason::append(text, n);
    reason::append("\"");
}

bool tx_empty(const Port& port) {
    return port.net.tx_begin == port.net.tx_end;
}

void compact(std::uint8_t* buffer, std::size_t& begin, std::size_t& end) {
    if (begin == 0) return;
    std::memmove(buffer, buffer + begin, end - begin);
    end -= begin;
    begin = 0;
}

// Appends whole to the send queue; false when it does not fit.
bool queue(Port& port, const std::uint8_t* bytes, std::size_t count) {
    compact(port.net.tx, port.net.tx_begin, port.net.tx_end);
    if (sizeof port.net.tx - port.net.tx_end < count) return false;
    std::memcpy(port.net.tx + port.net.tx_end, bytes, count);
    port.net.tx_end += count;
    return true;
}

// The port's socket, taken from it under the lock (kNoSocket when it has none), for the
// caller to close.
Socket take_socket(Port& port) {
    Guard guard;
    const Socket socket = port.net.socket;
    port.net.socket = kNoSocket;
    return socket;
}

// The connection is gone (or given up): reset, so that nothing still queued is delivered.
// why: the reason, when the loss is a failure to report.
void lose(Port& port, const char* why = nullptr) {
    if (why != nullptr) give_reason(port, why);
    const Socket socket = take_socket(port);
    close(socket, true);
    port.net.connected = false;
    port.net.tx_begin = port.net.tx_end = 0;
}

// Sends what the socket takes of the send queue; returns how many bytes it took.
std::size_t send_queued(Port& port) {
    std::size_t total = 0;
    while (port.net.connected && !tx_empty(port)) {
        std::size_t sent = 0;
        const Status status = send_some(port.net.socket, port.net.tx + port.net.tx_begin,
                                        port.net.tx_end - port.net.tx_begin, &sent);
        if (status == Status::WouldBlock || (status == Status::Ok && sent == 0)) break;
        if (status != Status::Ok) {
            lose(port, status == Status::Closed ? "the server closed the connection (sending)"
                                                : "the connection was reset or lost (sending)");
            break;
        }
        port.net.tx_begin += sent;
        port.net.sent += sent;
        total += sent;
    }
    if (tx_empty(port)) port.net.tx_begin = port.net.tx_end = 0;
    return total;
}

// Takes what the socket holds, as far as the buffers have room: data bytes into rx,
// replies into the send queue.
void receive_queued(Port& port) {
    // A bounded number of reads per pass, so that a server that never stops sending
    // cannot keep a caller from its deadline.
    for (int reads = 0; reads < kReadsPerPass && port.net.connected; ++reads) {
        compact(port.net.rx, port.net.rx_begin, port.net.rx_end);
        compact(port.net.tx, port.net.tx_begin, port.net.tx_end);
        // A reply can be 2 bytes longer than the bytes read (its request began in an
        // earlier read), so the send queue keeps 3 bytes more than the read takes.
        std::size_t room = sizeof port.net.rx - port.net.rx_end;
        const std::size_t tx_room = sizeof port.net.tx - port.net.tx_end;
        room = tx_room < 3 ? 0 : room < tx_room - 3 ? room : tx_room - 3;
        if (room > kReceiveChunk) room = kReceiveChunk;
        if (room == 0) return;
        std::uint8_t chunk[kReceiveChunk];
        std::size_t got = 0;
        const Status status = receive_some(port.net.socket, chunk, room, &got);
        if (status == Status::WouldBlock) return;
        if (status != Status::Ok) {
            lose(port, status == Status::Closed ? "the server closed the connection (receiving)"
                                                : "the connection was reset by the peer or lost (receiving)");
            return;
        }
        bool acknowledge = true;
        if (!rfc2217(port)) {
            std::memcpy(port.net.rx + port.net.rx_end, chunk, got);
            port.net.rx_end += got;
        } else {
            const bool purge_awaited = port.net.telnet.dropping() && !port.net.telnet.answers().purge;
            Telnet::Output out{port.net.rx + port.net.rx_end, sizeof port.net.rx - port.net.rx_end, 0,
                               port.net.tx + port.net.tx_end, sizeof port.net.tx - port.net.tx_end, 0};
            port.net.telnet.feed(chunk, got, out);  // takes all: both buffers have the room
            port.net.rx_end += out.data_length;
            port.net.tx_end += out.reply_length;
            // The answer that ends the receive purge, with nothing else kept: the transmit's
            // request follows at once and carries the acknowledgement, so none is sent alone.
            acknowledge = !purge_awaited || !port.net.telnet.answers().purge || out.data_length > 0 ||
                          out.reply_length > 0;
        }
        if (acknowledge) acknowledge_at_once(port.net.socket);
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
    if (!port.net.connected) return;
    const bool rx_room =
        port.net.rx_end - port.net.rx_begin < sizeof port.net.rx && port.net.tx_end < sizeof port.net.tx - 3;
    Ready ready;
    const Status status = wait(port.net.socket, rx_room, !tx_empty(port), deadline, &ready);
    if (status == Status::Ok) {
        pump(port);
    } else if (status != Status::WouldBlock) {
        lose(port, "the connection failed (waiting on the socket)");
    }
}

// Pumps until done() holds, the connection is gone, or the deadline passes.
template <typename Done>
bool pump_until(Port& port, Nanos deadline, Done done) {
    send_queued(port);  // what came meanwhile is read once the wait says it is there
    while (port.net.connected && !done()) {
        if (now_ns() >= deadline) return false;
        wait_and_pump(port, deadline);
    }
    return port.net.connected && done();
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
    port.net.telnet.clear_answers();
    if (!queue(port, sets, encode_settings(wanted, sets))) return false;
    const bool answered =
        pump_until(port, now_ns() + kSettingsBound, [&] { return port.net.telnet.answers().all_settings(); });
    return answered && port.net.telnet.answers().settings == wanted;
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
// Ends a transfer: its result into the OVERLAPPED, its event set, its reference dropped.
void finish(Port& port, Transfer& transfer, DWORD error) {
    set_result(transfer.overlapped, error, transfer.done);
    const HANDLE event = transfer.event;
    {
        Guard guard;
        transfer.kind = Kind::None;
        transfer.owner = 0;
    }
    set_event(event, true);
    mapped::release(&port);
}

// Moves received data into a read's buffer.
void take(Port& port, Transfer& read, Nanos now) {
    std::size_t count = port.net.rx_end - port.net.rx_begin;
    if (count > read.count - read.done) count = read.count - read.done;
    if (count == 0) return;
    std::memcpy(read.in + read.done, port.net.rx + port.net.rx_begin, count);
    port.net.rx_begin += count;
    read.done += static_cast<DWORD>(count);
    read.last_byte = now;
}

// Encodes what of a write the send queue takes.
void fill(Port& port, Transfer& write) {
    if (write.done == write.count) return;
    compact(port.net.tx, port.net.tx_begin, port.net.tx_end);
    std::size_t consumed = 0;
    std::size_t written = 0;
    if (rfc2217(port)) {
        written = encode_data(write.out + write.done, write.count - write.done, port.net.tx + port.net.tx_end,
                              sizeof port.net.tx - port.net.tx_end, &consumed);
    } else {
        consumed = write.count - write.done;
        if (consumed > sizeof port.net.tx - port.net.tx_end) consumed = sizeof port.net.tx - port.net.tx_end;
        std::memcpy(port.net.tx + port.net.tx_end, write.out + write.done, consumed);
        written = consumed;
    }
    port.net.tx_end += written;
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
            const bool drained = port.net.rx_begin == port.net.rx_end;
            if (transfer.done == transfer.count ||
                (transfer.reply && reply_read_can_end(transfer.in, transfer.done))) {
                finish(port, transfer, ERROR_SUCCESS);
                return true;
            }
            if (!port.net.connected && drained) {
                // The loss ends the read, whatever it had taken (its count says how much),
                // as a hang-up ends a serial port's read: a reply cut short by a reset is
                // no reply.
                finish(port, transfer, ERROR_DEVICE_NOT_CONNECTED);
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
                if (sent == 0 || !port.net.connected || !tx_empty(port) || transfer.done == transfer.count)
                    break;
            }
            if (!port.net.connected) {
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
                if (port.net.sent - port.net.acknowledged <= transfer.wire) {
                    // Everything before this write is known acknowledged: no need to ask.
                    finish(port, transfer, ERROR_SUCCESS);
                    return true;
                }
                if (now >= transfer.check_at) {
                    std::size_t pending = 0;
                    if (unacknowledged(port.net.socket, &pending) != Status::Ok) {
                        lose(port, "the connection was lost (waiting for the acknowledgement)");
                        finish(port, transfer, ERROR_DEVICE_NOT_CONNECTED);
                        return true;
                    }
                    if (pending < port.net.sent && port.net.sent - pending > port.net.acknowledged) {
                        port.net.acknowledged = port.net.sent - pending;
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
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
        Port& entry = mapped::entry_at(slot);
        if (entry.handle == 0) continue;
        for (Transfer* transfer : {&entry.net.read, &entry.net.write}) {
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
    mapped::EntryRef port(handle);
    if (!port) return nullptr;
    Transfer& transfer = kind == Kind::Read ? port->net.read : port->net.write;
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
        transfer.owner = mapped::current_thread();
    }
    transfer.count = count;
    transfer.last_byte = now;
    set_result(overlapped, ERROR_IO_PENDING, 0);
    set_event(overlapped->hEvent, false);  // a transfer's start resets its event
    *out = port.take();
    return &transfer;
}

}  // namespace

// Ends the calling thread's pending transfers on the port (of the kinds given). A write
// cut short resets the connection: the rest of it must never reach the device late.
void abort_own(Port& port, bool reads, bool writes) {
    const std::uintptr_t me = mapped::current_thread();
    if (reads && port.net.read.kind != Kind::None && port.net.read.owner == me) {
        finish(port, port.net.read, ERROR_OPERATION_ABORTED);
    }
    if (writes && port.net.write.kind != Kind::None && port.net.write.owner == me) {
        lose(port);
        finish(port, port.net.write, ERROR_OPERATION_ABORTED);
    }
}

// Connects to the mapped server and negotiates, within kOpenBound after the name is
// resolved. 0, or the Win32 error for the open.
DWORD connect_port(Port& port) {
    Endpoint endpoints[kMaxEndpoints];
    Status status = Status::Ok;
    const int count = resolve(port.mapping.host, port.mapping.port, endpoints, kMaxEndpoints, &status);
    if (count == 0 && status != Status::NotFound) give_reason(port, "the network could not be used");
    const Nanos deadline = now_ns() + kOpenBound;
    port.net.telnet = Telnet{};
    port.net.rx_begin = port.net.rx_end = port.net.tx_begin = port.net.tx_end = 0;
    port.net.sent = port.net.acknowledged = 0;
    port.net.said_size = 0;
    for (int i = 0; i < count && !port.net.connected; ++i) {
        const Nanos now = now_ns();
        if (now >= deadline) break;
        const Nanos own_deadline = now + (deadline - now) / (count - i);  // the rest share what remains
        Socket socket = kNoSocket;
        status = connect_start(endpoints[i], &socket);
        bool timed_out = false;
        if (status == Status::WouldBlock) {
            Ready ready;
            status = wait(socket, false, true, own_deadline, &ready);
            timed_out = status == Status::WouldBlock;
            status = status == Status::Ok ? connect_result(socket) : Status::Lost;
        }
        if (status != Status::Ok) {
            // The reason of the last address tried stays.
            give_reason(port, timed_out                        ? "no answer to the connect within its bound"
                              : status == Status::Refused     ? "connection refused (nothing listens there)"
                              : status == Status::Unreachable ? "no route to the host or its network"
                                                              : "the connect failed");
            close(socket, true);
            continue;
        }
        {
            Guard guard;
            port.net.socket = socket;
        }
        port.net.connected = true;
    }
    if (!port.net.connected) return ERROR_FILE_NOT_FOUND;

    if (rfc2217(port)) {
        std::uint8_t requests[9];
        queue(port, requests, port.net.telnet.start(requests));
        if (!pump_until(port, deadline,
                        [&] { return port.net.telnet.negotiated() || port.net.telnet.refused(); }) ||
            !port.net.telnet.negotiated()) {
            if (!port.net.connected) {
                give_reason(port, "the server ended the connection during the Telnet negotiation");
                append_server_text(port);
            } else if (port.net.telnet.refused()) {
                give_reason(port, "the server refused a Telnet option the port needs (binary mode, or the COM "
                                  "port option: a raw TCP port is tcp://)");
            } else {
                give_reason(port, "no RFC 2217 answer to the Telnet negotiation within 3000 ms (a raw TCP "
                                  "port is tcp://)");
            }
            lose(port);
            return ERROR_FILE_NOT_FOUND;
        }
    } else {
        // A server that refuses this client (ser2net: a second client gets "Port already
        // in use" as data) closes at once: wait the window out and see.
        pump_until(port, now_ns() + kRefusalWindow, [] { return false; });
        if (!port.net.connected) {
            give_reason(port, "the server closed the connection at once");
            append_server_text(port);
            return ERROR_FILE_NOT_FOUND;
        }
    }
    // What came before the port was open is no one's; its first bytes are kept for a reason.
    port.net.said_size = port.net.rx_end - port.net.rx_begin;
    if (port.net.said_size > sizeof port.net.said) port.net.said_size = sizeof port.net.said;
    std::memcpy(port.net.said, port.net.rx + port.net.rx_begin, port.net.said_size);
    port.net.rx_begin = port.net.rx_end = 0;
    return ERROR_SUCCESS;
}

// Applies the four settings: 0, or the Win32 error.
DWORD apply_line(Port& port, const Line& line) {
    const auto remember = [&]() -> DWORD {
        port.net.has_pending = true;
        port.net.pending_baud = line.baud;
        port.net.pending_size = line.size;
        port.net.pending_parity = line.parity;
        port.net.pending_stop = line.stop;
        return ERROR_SUCCESS;
    };
    if (!rfc2217(port)) {
        // Raw TCP: the mapping line's settings are the only ones, and the open connects
        // only once they match (an open refused after a connect leaves some servers busy).
        if (!(line == port.line)) {
            reason::set("the mapping line (");
            reason::append(port.source.file);
            reason::append(", line ");
            reason::append_number(static_cast<std::int64_t>(port.source.line));
            reason::append(") sets ");
            append_line(port.line);
            reason::append(" for this raw TCP port; asked for ");
            append_line(line);
            return ERROR_INVALID_PARAMETER;
        }
        if (port.connect_at_settings) {
            port.connect_at_settings = false;
            return connect_port(port);
        }
        return ERROR_SUCCESS;
    }
    // Not connected: the open's server went away (a refusal: the open fails), or a later
    // loss, which the next transmit's purge mends, with these settings (remembered).
    if (!port.net.connected) return port.has_confirmed ? remember() : ERROR_FILE_NOT_FOUND;
    if (exchange_settings(port, line)) {
        port.line = line;
        port.has_confirmed = true;
        port.net.has_pending = false;
        return ERROR_SUCCESS;
    }
    if (!port.net.connected) {
        if (port.has_confirmed) return remember();
        // The open's first settings: a server that serves another client says so and closes.
        give_reason(port, "the server ended the connection before it confirmed the settings");
        append_server_text(port);
        return ERROR_FILE_NOT_FOUND;
    }
    // Refused: the server's answers say what it did instead.
    give_reason(port, "the server did not confirm ");
    append_line(line);
    const ComPortSettings& answered = port.net.telnet.answers().settings;
    if (port.net.telnet.answers().all_settings()) {
        reason::append(": it answered baud ");
        reason::append_number(answered.baud);
        reason::append(", data size ");
        reason::append_number(answered.size);
        reason::append(", parity ");
        reason::append_number(answered.parity);
        reason::append(", stop size ");
        reason::append_number(answered.stop);
        reason::append(" (RFC 2217 codes)");
    } else {
        reason::append(": no answer to every setting within 1000 ms");
    }
    // Refused: the server may have taken some of the four, so the last confirmed ones go
    // again, and their answers are waited for here rather than met by the next exchange.
    if (port.has_confirmed) exchange_settings(port, port.line);
    return ERROR_INVALID_PARAMETER;
}

Line reported_line(const Port& port) {
    if (!port.net.has_pending) return port.line;
    return Line{port.net.pending_baud, port.net.pending_size, port.net.pending_parity, port.net.pending_stop};
}

// A lost connection, mended: connect, negotiate, and the settings again (those set while it
// was lost, else the last confirmed).
const char* reconnect(Port& port) {
    if (connect_port(port) != ERROR_SUCCESS) return "server not reached";
    if (!rfc2217(port) || !port.has_confirmed) return nullptr;
    // The settings set while the connection was lost, else (or when the server refuses
    // them) the last confirmed ones.
    if (port.net.has_pending) {
        const Line pending = reported_line(port);
        if (exchange_settings(port, pending)) {
            port.line = pending;
            port.net.has_pending = false;
            return nullptr;
        }
        if (!port.net.connected) return "server not reached";
    }
    if (!exchange_settings(port, port.line)) {
        lose(port, "reconnected, but the server did not confirm the settings again");
        return "settings not confirmed";
    }
    port.net.has_pending = false;
    return nullptr;
}

bool is_connected(const Port& port) {
    return port.net.connected;
}

void close_connection(Port& port) {
    // Reset when bytes may still be unsent: a door command must never arrive late.
    std::size_t unacknowledged_bytes = 0;
    const bool unsent =
        !tx_empty(port) ||
        (port.net.connected &&
         (unacknowledged(port.net.socket, &unacknowledged_bytes) != Status::Ok || unacknowledged_bytes > 0));
    const Socket socket = take_socket(port);
    close(socket, unsent);
    port.net.connected = false;
}

void wake_waiters(Port& port) {
    if (port.net.socket != kNoSocket) wake(port.net.socket);
}

bool purge_transmit(Port& port) {
    // Nothing is sent: what was handed to the socket counts as sent (a purge at the server
    // would eat the previous command's unsent bytes).
    pump(port);
    return port.net.connected;
}

DWORD purge_receive(Port& port) {
    port.net.rx_begin = port.net.rx_end = 0;  // what is held here
    if (!port.net.connected) return ERROR_DEVICE_NOT_CONNECTED;  // the loss gave its reason
    if (!rfc2217(port)) {
        pump(port);  // raw TCP: what can be read at once
        port.net.rx_begin = port.net.rx_end = 0;
        return port.net.connected ? ERROR_SUCCESS : ERROR_DEVICE_NOT_CONNECTED;
    }
    // The server's buffer too: every data byte before the answer is dropped.
    std::uint8_t purge[7];
    port.net.telnet.clear_answers();
    port.net.telnet.drop_data_until_purged();
    if (!queue(port, purge, encode_purge(kPurgeReceiveBuffer, purge))) {
        port.net.telnet.stop_dropping();
        if (port.net.connected) give_reason(port, "no answer to the receive purge within 500 ms");
        return port.net.connected ? kErrorTimeout : ERROR_DEVICE_NOT_CONNECTED;
    }
    // The server answers only after its kernel has taken every byte up to the purge, and the
    // answer carries that acknowledgement: the bytes sent until then are known acknowledged.
    const std::uint64_t through_purge = port.net.sent + (port.net.tx_end - port.net.tx_begin);
    if (!pump_until(port, now_ns() + kPurgeBound, [&] { return port.net.telnet.answers().purge; })) {
        port.net.telnet.stop_dropping();
        if (port.net.connected) give_reason(port, "no answer to the receive purge within 500 ms");
        return port.net.connected ? kErrorTimeout : ERROR_DEVICE_NOT_CONNECTED;
    }
    if (port.net.acknowledged < through_purge) port.net.acknowledged = through_purge;
    return ERROR_SUCCESS;
}

BOOL read_file(HANDLE handle, void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped, bool reply) {
    Port* port = nullptr;
    Transfer* transfer = start(handle, Kind::Read, buffer, count, done, overlapped, &port);
    if (transfer == nullptr) return 0;
    transfer->in = static_cast<std::uint8_t*>(buffer);
    transfer->reply = reply;
    if (!port->net.connected) give_reason(*port, "the connection was lost before this receive (a transmit reconnects)");
    const ReadTiming timing = read_timing(mapped::read_timeouts(*port), transfer->last_byte, count);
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
    if (!port->net.connected) give_reason(*port, "the connection was lost before this write");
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

BOOL get_overlapped_result(OVERLAPPED* overlapped, DWORD* done, BOOL wait) {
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
        transfer->owner = 0;
    }
    mapped::release(port);
}

}  // namespace vakor::net
