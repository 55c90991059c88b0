// The network ports behind the platform operations: what a platform layer calls.
//
// A platform layer's CreateFileA asks open_if_mapped() first; every other operation on a
// handle in the network range (is_net_handle) goes here instead of to the system, and so
// do the waits on an event that a network transfer holds (owns_event). The operations have
// the Win32 outcomes the library relies on, with the same last errors.
#pragma once

#include <cstdint>

#include "platform/platform.hpp"

namespace vakor::net {

// Network handles: a range of their own, above every POSIX port handle and far above
// any kernel handle, within the interface's positive int32; never given out twice.
inline constexpr std::uintptr_t kFirstNetHandle = 0x70000000;
inline constexpr std::uintptr_t kLastNetHandle = 0x7FFFFFFF;

bool is_net_handle(sys::HANDLE handle);

// For a name the port mapping leads to a server: connects, negotiates and returns true,
// with *result the handle or INVALID_HANDLE_VALUE (last error set). False: the name is
// not mapped, and the caller opens it as a serial port.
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
sys::BOOL get_overlapped_result(sys::HANDLE handle, sys::OVERLAPPED* overlapped, sys::DWORD* done,
                                sys::BOOL wait);
sys::BOOL cancel_io(sys::HANDLE handle);

// True when a pending network transfer was given this event; then wait_event runs it.
bool owns_event(sys::HANDLE event);
sys::DWORD wait_event(sys::HANDLE event, sys::DWORD milliseconds);
// The event is being closed: a transfer still pending on it is dropped.
void forget_event(sys::HANDLE event);

}  // namespace vakor::net
