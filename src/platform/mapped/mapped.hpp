// SPDX-License-Identifier: MIT
// The mapped ports behind the platform operations: what a platform layer calls.
//
// A port name that the port mapping (mapping.hpp) names is the library's own port: its
// handle comes from the table here (table.hpp), and its operations go to the port's
// transport: the network transports of src/platform/net (RFC 2217 and raw TCP), or a
// local serial device (src/platform/serial).
// A platform layer's CreateFileA asks open_if_mapped() first; every other operation on a
// handle in the mapped range (is_mapped_handle) goes here instead of to the system, and so
// do the waits on an event that a mapped port's transfer holds (owns_event). The operations
// have the Win32 outcomes the library relies on, with the same last errors.
#pragma once

#include <cstdint>

#include "platform/platform.hpp"

namespace vakor::mapped {

// Mapped handles: a range of their own, above every POSIX port handle and far above any
// kernel handle, within the interface's positive int32; never given out twice.
inline constexpr std::uintptr_t kFirstMappedHandle = 0x70000000;
inline constexpr std::uintptr_t kLastMappedHandle = 0x7FFFFFFF;

bool is_mapped_handle(sys::HANDLE handle);

// For a name the port mapping names: opens the port and returns true, with *result the
// handle or INVALID_HANDLE_VALUE (last error set). False: the name is not mapped, and the
// caller opens it as the system's serial port.
bool open_if_mapped(const char* name, sys::HANDLE* result);

sys::BOOL close_port(sys::HANDLE handle);
sys::BOOL get_comm_state(sys::HANDLE handle, sys::DCB* dcb);
sys::BOOL set_comm_state(sys::HANDLE handle, sys::DCB* dcb);
sys::BOOL get_comm_timeouts(sys::HANDLE handle, sys::COMMTIMEOUTS* timeouts);
sys::BOOL set_comm_timeouts(sys::HANDLE handle, sys::COMMTIMEOUTS* timeouts);
sys::BOOL purge_comm(sys::HANDLE handle, sys::DWORD flags);
sys::BOOL read_file(sys::HANDLE handle, void* buffer, sys::DWORD count, sys::DWORD* done,
                    sys::OVERLAPPED* overlapped);
sys::BOOL write_file(sys::HANDLE handle, const void* buffer, sys::DWORD count, sys::DWORD* done,
                     sys::OVERLAPPED* overlapped);
// sys::start_reply_read for a mapped handle: false unless the port's line says reply=length
// (and for a handle that is not open: the caller's ReadFile then gives its error).
bool start_reply_read(sys::HANDLE handle, void* buffer, sys::DWORD count, sys::DWORD* done,
                      sys::OVERLAPPED* overlapped, sys::BOOL* started);
sys::BOOL get_overlapped_result(sys::HANDLE handle, sys::OVERLAPPED* overlapped, sys::DWORD* done,
                                sys::BOOL wait);
sys::BOOL cancel_io(sys::HANDLE handle);

// True when a pending transfer of a mapped port was given this event; then wait_event
// runs it.
bool owns_event(sys::HANDLE event);
sys::DWORD wait_event(sys::HANDLE event, sys::DWORD milliseconds);
// The event is being closed: a transfer still pending on it is dropped.
void forget_event(sys::HANDLE event);

// What the port's last transmit purge did about a lost line, for the call trace; taken
// once (a second call gives nothing). Neither flag set: the line was there.
struct ReconnectNote {
    bool reconnected = false;
    bool failed = false;
    const char* failure = nullptr;  // why it failed, in a few words
};
ReconnectNote take_reconnect_note(sys::HANDLE handle);

}  // namespace vakor::mapped
