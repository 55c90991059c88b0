// The Win32 layer: kernel32 itself, behind platform.hpp.
//
// Every operation forwards to kernel32 unchanged, except CreateFileA, which opens the
// device namespace: "COM12" becomes "\\.\COM12". Windows opens only COM1..COM9 by their
// plain names; with the prefix every port from COM1 to COM256 opens the same way.
#include <cstddef>

#include "platform/platform.hpp"

namespace vakor::sys {

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr std::size_t kPrefixLength = sizeof kDevicePrefix - 1;
// The whole device path, prefix and NUL included.
constexpr std::size_t kPathCapacity = 260;

// Writes "\\.\" and the name (a single trailing ':' dropped, as "COM1:" names COM1) into
// path. False for a name that holds a path separator, which could reach another part
// of the namespace or the file system, and for a name too long for the buffer.
bool make_device_path(const char* name, char (&path)[kPathCapacity]) {
    std::size_t length = 0;
    while (name[length] != '\0') {
        if (name[length] == '\\' || name[length] == '/') return false;
        if (++length >= kPathCapacity) return false;
    }
    if (length > 0 && name[length - 1] == ':') --length;
    if (length == 0 || kPrefixLength + length >= kPathCapacity) return false;

    std::size_t at = 0;
    for (std::size_t i = 0; i < kPrefixLength; ++i) path[at++] = kDevicePrefix[i];
    for (std::size_t i = 0; i < length; ++i) path[at++] = name[i];
    path[at] = '\0';
    return true;
}

}  // namespace

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation, DWORD flags, HANDLE template_file) {
    char path[kPathCapacity];
    if (name == nullptr || !make_device_path(name, path)) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileA(path, access, share_mode, security, creation, flags, template_file);
}

BOOL CloseHandle(HANDLE handle) {
    return ::CloseHandle(handle);
}
BOOL GetCommState(HANDLE port, DCB* dcb) {
    return ::GetCommState(port, dcb);
}
BOOL SetCommState(HANDLE port, DCB* dcb) {
    return ::SetCommState(port, dcb);
}
BOOL GetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) {
    return ::GetCommTimeouts(port, timeouts);
}
BOOL SetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) {
    return ::SetCommTimeouts(port, timeouts);
}
BOOL PurgeComm(HANDLE port, DWORD flags) {
    return ::PurgeComm(port, flags);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
    return ::CreateEventA(security, manual_reset, initial_state, name);
}

BOOL WriteFile(HANDLE port, const void* buffer, DWORD count, DWORD* written, OVERLAPPED* overlapped) {
    return ::WriteFile(port, buffer, count, written, overlapped);
}

BOOL ReadFile(HANDLE port, void* buffer, DWORD count, DWORD* read, OVERLAPPED* overlapped) {
    return ::ReadFile(port, buffer, count, read, overlapped);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return ::WaitForSingleObject(handle, milliseconds);
}

BOOL GetOverlappedResult(HANDLE port, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
    return ::GetOverlappedResult(port, overlapped, transferred, wait);
}

BOOL CancelIo(HANDLE port) {
    return ::CancelIo(port);
}
DWORD GetLastError() {
    return ::GetLastError();
}
void SetLastError(DWORD error) {
    ::SetLastError(error);
}

}  // namespace vakor::sys
