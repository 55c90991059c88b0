// SPDX-License-Identifier: MIT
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
#include "platform/reason.hpp"
#include "platform/win32/device_path.hpp"

namespace vakor::sys {

namespace {

// The reason for a kernel32 failure: what failed (a COM name, an operation), the system's
// message for the error (from its own table, into a buffer on the stack) and the number.
// The last error stays as kernel32 left it.
void give_system_reason(const char* what, DWORD error) {
    const DWORD saved = ::GetLastError();
    char message[128];
    DWORD size = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                  nullptr, error, 0, message, sizeof message, nullptr);
    while (size > 0 && (message[size - 1] == ' ' || message[size - 1] == '.' || message[size - 1] == '\r' ||
                        message[size - 1] == '\n'))
        --size;
    reason::set(what);
    reason::append(": ");
    if (size > 0) {
        reason::append(message, size);
        reason::append(" ");
    }
    reason::append("(error ");
    reason::append_number(error);
    reason::append(")");
    ::SetLastError(saved);
}

// A failed kernel32 call's result, with its reason given on the way.
BOOL failed(const char* what) {
    give_system_reason(what, ::GetLastError());
    return FALSE;
}

}  // namespace

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation, DWORD flags, HANDLE template_file) {
    char path[kDevicePathCapacity];
    if (name == nullptr || !make_device_path(name, path)) {
        if (name != nullptr) {
            reason::set(name);
            reason::append(": not a port name (a path separator, or too long)");
        }
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The mapping compares the name as this layer takes it: the path without "\\.\", its
    // trailing ':' already dropped.
    if (HANDLE handle = INVALID_HANDLE_VALUE; mapped::open_if_mapped(path + kDevicePrefixLength, &handle))
        return handle;
    const HANDLE handle = ::CreateFileA(path, access, share_mode, security, creation, flags, template_file);
    if (handle == INVALID_HANDLE_VALUE) give_system_reason(path + kDevicePrefixLength, ::GetLastError());
    return handle;
}

BOOL CloseHandle(HANDLE handle) {
    if (mapped::is_mapped_handle(handle)) return mapped::close_port(handle);
    mapped::forget_event(handle);  // an event a mapped port's transfer may still hold
    return ::CloseHandle(handle);
}
BOOL GetCommState(HANDLE port, DCB* dcb) {
    if (mapped::is_mapped_handle(port)) return mapped::get_comm_state(port, dcb);
    return ::GetCommState(port, dcb) ? TRUE : failed("GetCommState");
}
BOOL SetCommState(HANDLE port, DCB* dcb) {
    if (mapped::is_mapped_handle(port)) return mapped::set_comm_state(port, dcb);
    return ::SetCommState(port, dcb) ? TRUE : failed("the driver refused the settings (SetCommState)");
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
    return ::PurgeComm(port, flags) ? TRUE : failed("purge (PurgeComm)");
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
    return ::CreateEventA(security, manual_reset, initial_state, name);
}

BOOL WriteFile(HANDLE port, const void* buffer, DWORD count, DWORD* written, OVERLAPPED* overlapped) {
    if (mapped::is_mapped_handle(port)) return mapped::write_file(port, buffer, count, written, overlapped);
    if (::WriteFile(port, buffer, count, written, overlapped)) return TRUE;
    return ::GetLastError() == ERROR_IO_PENDING ? FALSE : failed("write (WriteFile)");
}

BOOL ReadFile(HANDLE port, void* buffer, DWORD count, DWORD* read, OVERLAPPED* overlapped) {
    if (mapped::is_mapped_handle(port)) return mapped::read_file(port, buffer, count, read, overlapped);
    if (::ReadFile(port, buffer, count, read, overlapped)) return TRUE;
    return ::GetLastError() == ERROR_IO_PENDING ? FALSE : failed("read (ReadFile)");
}

bool start_reply_read(HANDLE port, void* buffer, DWORD count, DWORD* read, OVERLAPPED* overlapped,
                      BOOL* started) {
    // A kernel32 serial port reads every reply by the quiet gap alone.
    return mapped::is_mapped_handle(port) &&
           mapped::start_reply_read(port, buffer, count, read, overlapped, started);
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
    if (::GetOverlappedResult(port, overlapped, transferred, wait)) return TRUE;
    const DWORD error = ::GetLastError();
    // Not finished yet, or cancelled by the library itself: no failure of the line.
    if (error == ERROR_IO_INCOMPLETE || error == ERROR_OPERATION_ABORTED) return FALSE;
    return failed("the transfer (GetOverlappedResult)");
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
