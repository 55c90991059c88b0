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
#include <cstdint>

#include "platform/platform.hpp"

namespace vakor::mapped {
struct Entry;
}  // namespace vakor::mapped

namespace vakor::serial {

#ifdef _WIN32
// A reply read on a kernel32 device (reply_read_win32.cpp): kernel32 has no read that a
// length field ends, so it runs as a chain of reads, each started when the one before has
// ended, inside the caller's waits on its event (no thread is started).
struct ReplyRead {
    // Written under the table's lock (the event scans read them).
    bool pending = false;
    sys::HANDLE event = nullptr;            // the caller's, set by each step's end
    sys::OVERLAPPED* overlapped = nullptr;  // the caller's; the read's result is given for it
    // Used by the thread that started it.
    sys::HANDLE device = nullptr;  // the device the steps run on
    std::uint8_t* in = nullptr;
    sys::DWORD count = 0;  // the caller's buffer
    sys::DWORD done = 0;
    sys::DWORD step = 0;   // the bytes the step in flight asks for
    sys::OVERLAPPED step_overlapped{};
    sys::DWORD error = 0;  // how it ended, for the caller's GetOverlappedResult
    bool ended = false;
};
#endif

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

#ifdef _WIN32
    ReplyRead reply{};
    // The device runs a reply read's wait for the next byte ({0, 0, gap}), not the port's
    // own timeouts: the next read that needs those sets them again first.
    bool waiting_timeouts = false;
#endif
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

// reply: a reply read (reply=length), which also ends at a whole reply by its length field
// (Linux: device.hpp's read_reply, in the POSIX layer's transfer; Windows: a ReplyRead).
sys::BOOL read_file(mapped::Entry& port, void* buffer, sys::DWORD count, sys::DWORD* done,
                    sys::OVERLAPPED* overlapped, bool reply);
sys::BOOL write_file(mapped::Entry& port, const void* buffer, sys::DWORD count, sys::DWORD* done,
                     sys::OVERLAPPED* overlapped);
sys::BOOL get_overlapped_result(mapped::Entry& port, sys::OVERLAPPED* overlapped, sys::DWORD* done,
                                sys::BOOL wait);

#ifdef _WIN32
// The reply reads of reply_read_win32.cpp, for the table and for read_file and
// get_overlapped_result above.
sys::BOOL start_reply_read(mapped::Entry& port, sys::HANDLE device, void* buffer, sys::DWORD count,
                           sys::OVERLAPPED* overlapped);
bool is_reply_read(const mapped::Entry& port, const sys::OVERLAPPED* overlapped);
sys::BOOL reply_read_result(mapped::Entry& port, sys::DWORD* done, sys::BOOL wait);
// The port's own read timeouts on the device again, if a reply read changed them: false
// with the last error when the device refuses them.
bool restore_timeouts(mapped::Entry& port, sys::HANDLE device);
// True when a pending reply read was given this event; then wait_reply_read runs it.
bool owns_reply_event(sys::HANDLE event);
sys::DWORD wait_reply_read(sys::HANDLE event, sys::DWORD milliseconds);
void forget_reply_event(sys::HANDLE event);
#endif

}  // namespace vakor::serial
