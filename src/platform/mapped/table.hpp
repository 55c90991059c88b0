// SPDX-License-Identifier: MIT
// The mapped ports' handle table: what the table and the transports share.
//
// An entry is a port opened through the port mapping: its handle (from the mapped range,
// never given out twice), its name and where the mapping leads, what it remembers across
// a lost line (the last confirmed settings, the timeouts), and its transport's own state
// (net/connection.hpp: RFC 2217 and raw TCP; serial/link.hpp: a local serial device).
// Entries are reference-counted: a call holds a reference while it uses the entry, and the
// transport's connection is closed when the last one goes. Everything is fixed storage.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/mapped/mapping.hpp"
#include "platform/net/connection.hpp"
#include "platform/platform.hpp"
#include "platform/serial/link.hpp"

namespace vakor::mapped {

inline constexpr std::size_t kSlots = 256;  // one per port name COM1..COM256

// The four line settings in the DCB's codes.
struct Line {
    sys::DWORD baud = 9600;
    sys::BYTE size = 8;
    sys::BYTE parity = 0;
    sys::BYTE stop = 0;
    bool operator==(const Line&) const = default;
};

// What the last transmit purge did about a lost line, for the call trace (taken once).
enum class Reconnect : std::uint8_t { None, Reconnected, Failed };

struct Entry {
    // Guarded by the table's lock.
    std::uintptr_t handle = 0;  // 0: free
    int refs = 0;
    char name[kMaxMappingLine + 1] = {};
    Scheme scheme = Scheme::Rfc2217;  // which transport, fixed while the handle lives
    std::atomic<bool> closed{false};

    // Used by the one thread that calls on the port (calls on a port never overlap).
    Mapping mapping{};
    MappingSource source{};      // the mapping line's file and number, for the reasons
    bool connect_at_settings = false;  // raw TCP: the open's settings, once they match, connect
    bool has_confirmed = false;  // the far end has confirmed a setting since the open
    Line line{};                 // the settings last confirmed (raw TCP: the mapping's)
    sys::COMMTIMEOUTS timeouts{};
    Reconnect reconnect = Reconnect::None;
    const char* reconnect_failure = nullptr;  // why, in a few words

    net::Connection net{};  // the network transports' state
    serial::Link serial{};  // the serial transport's state
};

// The timeouts a read on the port runs by: those set, with the line's gap=MS in place of a
// read interval. Get and Set still see the timeouts as set.
inline sys::COMMTIMEOUTS read_timeouts(const Entry& entry) {
    return with_gap(entry.mapping.options, entry.timeouts);
}

// The table's lock: held only for a few loads and stores, never across a wait.
void lock_table();
void unlock_table();
class Guard {
public:
    Guard() { lock_table(); }
    ~Guard() { unlock_table(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// The entry at a slot (0..kSlots-1), for scans under the lock.
Entry& entry_at(std::size_t slot);

// A reference to the entry of an open handle; nullptr with ERROR_INVALID_HANDLE when the
// handle is unknown or closed.
Entry* acquire(sys::HANDLE handle);
// Drops a reference; the last one closes the transport's connection and frees the entry.
void release(Entry* entry);

class EntryRef {
public:
    explicit EntryRef(sys::HANDLE handle) : entry_(acquire(handle)) {}
    ~EntryRef() {
        if (entry_ != nullptr) release(entry_);
    }
    EntryRef(const EntryRef&) = delete;
    EntryRef& operator=(const EntryRef&) = delete;
    Entry* operator->() const { return entry_; }
    Entry& operator*() const { return *entry_; }
    explicit operator bool() const { return entry_ != nullptr; }
    Entry* take() {
        Entry* entry = entry_;
        entry_ = nullptr;
        return entry;
    }

private:
    Entry* entry_;
};

}  // namespace vakor::mapped
