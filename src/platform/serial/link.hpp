// SPDX-License-Identifier: MIT
// The serial transport of a mapped port: a local serial device behind the library's own
// handle, which survives the device going away and coming back.
//
// Every operation forwards to the platform's own serial operations (the POSIX layer, or
// kernel32) on the current device handle. When a transfer, a purge or a settings call finds
// the device gone (device.hpp: is_line_gone), the call ends with what the platform gave, and
// the device handle is closed at once (Linux: so that the kernel can give the adapter its
// old ttyUSB number again; Windows: so that the removal completes and the COM number comes
// back), while the caller's handle stays valid. The table (mapped/table.hpp) then mends it
// in the next transmit's purge with reconnect(): the target opened again as the open did,
// with the settings and timeouts last confirmed or set meanwhile.
#pragma once

#include <atomic>

#include "platform/platform.hpp"

namespace vakor::mapped {
struct Entry;
}  // namespace vakor::mapped

namespace vakor::serial {

struct Link {
    // The device handle now; nullptr while the device is gone. Also read by close_port on
    // another thread, hence atomic.
    std::atomic<sys::HANDLE> device{nullptr};
    // The device handle the last transfer started on, for its GetOverlappedResult (the
    // handle may have been closed since: the result is found through the OVERLAPPED).
    sys::HANDLE transfer_device = nullptr;
    bool cancelled = false;  // a cancel or abort of ours since the last transfer started

    sys::DCB settings{};  // the settings last confirmed, or set while the device was gone
    bool has_settings = false;
    sys::DCB confirmed{};  // the settings the device last took (a fall-back at reconnect)
};

// Opens the entry's target: 0, or the platform's error for the open.
sys::DWORD open_port(mapped::Entry& port);
// Opens the target again with the remembered settings and timeouts: nullptr, or why not.
const char* reconnect(mapped::Entry& port);
bool is_connected(const mapped::Entry& port);
// Closes the device handle if one is open (the last reference has gone, or the port is
// being closed: a transfer waiting on another thread ends as the platform ends it).
void close_device(mapped::Entry& port);

sys::BOOL get_comm_state(mapped::Entry& port, sys::DCB* dcb);
sys::BOOL set_comm_state(mapped::Entry& port, sys::DCB* dcb);
sys::BOOL set_comm_timeouts(mapped::Entry& port, sys::COMMTIMEOUTS* timeouts);
// The purges. purge_transmit: 0, ERROR_DEVICE_NOT_CONNECTED when the device is gone (found
// here or before), or another error of the platform's.
sys::DWORD purge_transmit(mapped::Entry& port);
sys::BOOL purge_receive(mapped::Entry& port);
sys::BOOL abort_transfers(mapped::Entry& port, sys::DWORD flags);
void cancel_io(mapped::Entry& port);

// reply: a reply read (reply=length), which the device's layer also ends at a whole reply
// by its length field (device.hpp: read_reply).
sys::BOOL read_file(mapped::Entry& port, void* buffer, sys::DWORD count, sys::DWORD* done,
                    sys::OVERLAPPED* overlapped, bool reply);
sys::BOOL write_file(mapped::Entry& port, const void* buffer, sys::DWORD count, sys::DWORD* done,
                     sys::OVERLAPPED* overlapped);
sys::BOOL get_overlapped_result(mapped::Entry& port, sys::OVERLAPPED* overlapped, sys::DWORD* done,
                                sys::BOOL wait);

}  // namespace vakor::serial
