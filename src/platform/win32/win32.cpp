// The Win32 layer: kernel32 itself, behind platform.hpp.
//
// Every operation forwards to kernel32 unchanged, except CreateFileA, which opens the
// device namespace: "COM12" becomes "\\.\COM12". Windows opens only COM1..COM9 by their
// plain names; with the prefix every port from COM1 to COM256 opens the same way.
//
// Mapped ports (src/platform/mapped) come first: CreateFileA asks the port mapping before
// it opens a device, and every operation looks its handle (and a wait its event) up in
// the mapped table before anything reaches kernel32. A value in the mapped range never
// reaches kernel32: a closed or unknown one fails with ERROR_INVALID_HANDLE there.
#include "platform/mapped/mapped.hpp"
#include "platform/platform.hpp"
#include "platform/win32/device_path.hpp"

namespace vakor::sys {

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation, DWORD flags, HANDLE template_file) {
    char path[kDevicePathCapacity];
    if (name == nullptr || !make_device_path(name, path)) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The mapping compares the name as this layer takes it: the path without "\\.\", its
    // trailing ':' already dropped.
    if (HANDLE handle = INVALID_HANDLE_VALUE; mapped::open_if_mapped(path + kDevicePrefixLength, &handle))
        return handle;
    return ::CreateFileA(path, access, share_mode, security, creation, flags, template_file);
}

BOOL CloseHandle(HANDLE handle) {
    if (mapped::is_mapped_handle(handle)) return mapped::close_port(handle);
    mapped::forget_event(handle);  // an event a mapped port's transfer may still hold
    return ::CloseHandle(handle);
}
BOOL GetCommState(HANDLE port, DCB* dcb) {
    if (mapped::is_mapped_handle(port)) return mapped::get_comm_state(port, dcb);
    return ::GetCommState(port, dcb);
}
BOOL SetCommState(HANDLE port, DCB* dcb) {
    if (mapped::is_mapped_handle(port)) return mapped::set_comm_state(port, dcb);
    return ::SetCommState(port, dcb);
}
BOOL GetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) {
    if (mapped::is_mapped_handle(port)) return mapped::get_comm_timeouts(port, timeouts);
    return ::GetCommTimeouts(port, timeouts);
}
BOOL SetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) {
    if (mapped::is_mapped_handle(port)) return mapped::set_comm_timeouts(port, timeouts);
    return ::SetCommTimeouts(port, timeouts);
}
BOOL PurgeComm(HANDLE port, DWORD flags) {
    if (mapped::is_mapped_handle(port)) return mapped::purge_comm(port, flags);
    return ::PurgeComm(port, flags);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
    return ::CreateEventA(security, manual_reset, initial_state, name);
}

BOOL WriteFile(HANDLE port, const void* buffer, DWORD count, DWORD* written, OVERLAPPED* overlapped) {
    if (mapped::is_mapped_handle(port)) return mapped::write_file(port, buffer, count, written, overlapped);
    return ::WriteFile(port, buffer, count, written, overlapped);
}

BOOL ReadFile(HANDLE port, void* buffer, DWORD count, DWORD* read, OVERLAPPED* overlapped) {
    if (mapped::is_mapped_handle(port)) return mapped::read_file(port, buffer, count, read, overlapped);
    return ::ReadFile(port, buffer, count, read, overlapped);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    // A mapped port's transfer makes progress only inside the waits on its event, on the
    // caller's thread, as the POSIX layer's transfers do.
    if (mapped::owns_event(handle)) return mapped::wait_event(handle, milliseconds);
    return ::WaitForSingleObject(handle, milliseconds);
}

BOOL GetOverlappedResult(HANDLE port, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
    if (mapped::is_mapped_handle(port))
        return mapped::get_overlapped_result(port, overlapped, transferred, wait);
    return ::GetOverlappedResult(port, overlapped, transferred, wait);
}

BOOL CancelIo(HANDLE port) {
    if (mapped::is_mapped_handle(port)) return mapped::cancel_io(port);
    return ::CancelIo(port);
}
DWORD GetLastError() {
    return ::GetLastError();
}
void SetLastError(DWORD error) {
    ::SetLastError(error);
}

}  // namespace vakor::sys
