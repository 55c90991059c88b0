// SPDX-License-Identifier: MIT
// The network transports of a mapped port: RFC 2217 and raw TCP over the socket seam.
//
// The table (mapped/table.hpp) holds the entry and decides when a lost connection is
// mended; this is the connection itself: connect, negotiate, settings, purges, and the
// overlapped transfers, pending and progressing inside the waits on the caller's thread
// (no thread is started).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net/socket.hpp"
#include "platform/net/telnet.hpp"
#include "platform/platform.hpp"

namespace vakor::mapped {
struct Entry;
struct Line;
}  // namespace vakor::mapped

namespace vakor::net {

enum class Kind : std::uint8_t { None, Read, Write };

struct Transfer {
    Kind kind = Kind::None;  // written under the table's lock (the event scans read it)
    sys::HANDLE event = nullptr;
    sys::OVERLAPPED* overlapped = nullptr;
    std::uintptr_t owner = 0;  // the thread that started it (mapped::current_thread)
    std::uint8_t* in = nullptr;
    const std::uint8_t* out = nullptr;
    sys::DWORD count = 0;
    sys::DWORD done = 0;
    Nanos total_deadline = kNever;
    Nanos interval = 0;
    Nanos last_byte = 0;
    bool at_once = false;
    bool first_byte = false;
    bool reply = false;    // a read: ends also at a whole reply by its length field
    std::size_t wire = 0;  // a write: its bytes as they go on the wire (0xFF doubled)
    Nanos check_at = 0;    // a write: when to look at the unacknowledged count again
    Nanos check_step = 0;
};

struct Connection {
    // Guarded by the table's lock.
    Socket socket = kNoSocket;  // a close on another thread wakes a wait on it
    Transfer read{};
    Transfer write{};

    // Used by the one thread that calls on the port.
    bool connected = false;
    Telnet telnet{};
    std::uint8_t rx[2048] = {};  // data received, not yet read
    std::size_t rx_begin = 0, rx_end = 0;
    std::uint8_t tx[1024] = {};  // bytes for the socket, in the order they go
    std::size_t tx_begin = 0, tx_end = 0;
    // Bytes handed to the socket on this connection, and how many of them are known to be
    // acknowledged (the rest bound what the socket may still hold unacknowledged).
    std::uint64_t sent = 0, acknowledged = 0;
    // RFC 2217: settings set while the connection was lost, sent at the reconnect.
    bool has_pending = false;
    sys::DWORD pending_baud = 0;
    sys::BYTE pending_size = 0, pending_parity = 0, pending_stop = 0;
    // The first data bytes the server sent before the open was done (ser2net's "Port already
    // in use"), for the reason of a refused open.
    std::uint8_t said[48] = {};
    std::size_t said_size = 0;
};

// Connects to the mapped server and negotiates: 0, or the Win32 error for the open.
sys::DWORD connect_port(mapped::Entry& port);
// A lost connection, mended: connect, negotiate, and the last confirmed settings again.
// nullptr, or why not in a few words.
const char* reconnect(mapped::Entry& port);
// True while the connection is up.
bool is_connected(const mapped::Entry& port);
// The last reference has gone: the socket closes (reset when bytes may still be unsent).
void close_connection(mapped::Entry& port);
// Under the table's lock: wakes a transfer waiting on another thread (the port is closing).
void wake_waiters(mapped::Entry& port);

// Applies the four settings: 0, or the Win32 error. While the connection is lost (after the
// open) they are remembered, reported, and sent at the reconnect.
sys::DWORD apply_line(mapped::Entry& port, const mapped::Line& line);
// The settings a Get reports: those set while the connection was lost, else the last confirmed.
mapped::Line reported_line(const mapped::Entry& port);

// The purges. The transmit side sends nothing: what was handed to the socket counts as
// sent; true while the connection is up. The receive side drops what is held here and at
// the server: 0, or the Win32 error.
bool purge_transmit(mapped::Entry& port);
sys::DWORD purge_receive(mapped::Entry& port);
// Ends the calling thread's pending transfers (of the kinds given).
void abort_own(mapped::Entry& port, bool reads, bool writes);

// reply: a reply read, which also ends as soon as it holds a whole reply by its length
// field (reply_length.hpp).
sys::BOOL read_file(sys::HANDLE handle, void* buffer, sys::DWORD count, sys::DWORD* done,
                    sys::OVERLAPPED* overlapped, bool reply);
sys::BOOL write_file(sys::HANDLE handle, const void* buffer, sys::DWORD count, sys::DWORD* done,
                     sys::OVERLAPPED* overlapped);
sys::BOOL get_overlapped_result(sys::OVERLAPPED* overlapped, sys::DWORD* done, sys::BOOL wait);
bool owns_event(sys::HANDLE event);
sys::DWORD wait_event(sys::HANDLE event, sys::DWORD milliseconds);
void forget_event(sys::HANDLE event);

}  // namespace vakor::net
