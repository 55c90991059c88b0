// SPDX-License-Identifier: MIT
// The port mapping file of mapping_file.hpp on Windows: VAKOR_PORTS, else VakorDLL.ports in the
// directory of the DLL itself (so that an application started from Explorer, with nothing
// set for it, is served too), read with CreateFileW and ReadFile.
#include <cstring>

#include "platform/mapped/mapping_file.hpp"
#include "platform/platform.hpp"

namespace vakor::mapped {

namespace {

constexpr wchar_t kMappingName[] = L"VakorDLL.ports";
// Paths in wide characters; a longer one is never opened (an environment variable that
// long is refused, a module path that long has no file beside it).
constexpr DWORD kPathSize = 1024;

// The path of VakorDLL.ports beside the module that holds `address`. False when it cannot
// be made.
bool path_beside_library(const void* address, wchar_t (&path)[kPathSize]) {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &module))
        return false;
    const DWORD length = ::GetModuleFileNameW(module, path, kPathSize);
    if (length == 0 || length >= kPathSize) return false;  // kPathSize: the name was cut short
    DWORD directory = length;
    while (directory > 0 && path[directory - 1] != L'\\' && path[directory - 1] != L'/') --directory;
    if (directory + sizeof kMappingName / sizeof(wchar_t) > kPathSize) return false;
    std::memcpy(path + directory, kMappingName, sizeof kMappingName);
    return true;
}

// Opens a file on a disk for reading. A name of a device, pipe or console (\\.\COM1, CON,
// a named pipe) is not a mapping file: it is closed again and counts as unreadable.
MappingFile open_for_reading(const wchar_t* path, bool missing_is_absent, std::intptr_t* handle) {
    const HANDLE file =
        ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return missing && missing_is_absent ? MappingFile::Absent : MappingFile::Unreadable;
    }
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        return MappingFile::Unreadable;
    }
    *handle = reinterpret_cast<std::intptr_t>(file);
    return MappingFile::Open;
}

// Copies the path, in the ANSI code page and cut to fit, into the caller's buffer.
void tell_path(const wchar_t* path, char* out, std::size_t capacity) {
    if (out == nullptr || capacity == 0) return;
    const int n = ::WideCharToMultiByte(CP_ACP, 0, path, -1, out, static_cast<int>(capacity), nullptr, nullptr);
    if (n <= 0) out[0] = '\0';
    out[capacity - 1] = '\0';
}

}  // namespace

MappingFile open_mapping_file(const void* module, std::intptr_t* handle, char* shown, std::size_t capacity) {
    // VAKOR_PORTS set and not empty names the file, and then nothing else is looked at: a
    // file it names that cannot be read fails every open, it never falls back.
    wchar_t path[kPathSize];
    const DWORD size = ::GetEnvironmentVariableW(L"VAKOR_PORTS", path, kPathSize);
    if (size >= kPathSize) return MappingFile::Unreadable;  // set, and too long to use
    if (size > 0) {
        tell_path(path, shown, capacity);
        return open_for_reading(path, false, handle);
    }
    if (module == nullptr) module = reinterpret_cast<const void*>(&open_mapping_file);
    if (!path_beside_library(module, path)) return MappingFile::Absent;
    tell_path(path, shown, capacity);
    return open_for_reading(path, true, handle);
}

std::ptrdiff_t read_mapping_file(std::intptr_t handle, char* buffer, std::size_t count) {
    DWORD done = 0;
    const DWORD chunk = count > 0x10000 ? 0x10000 : static_cast<DWORD>(count);
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle), buffer, chunk, &done, nullptr)) return -1;
    return static_cast<std::ptrdiff_t>(done);
}

void close_mapping_file(std::intptr_t handle) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace vakor::mapped
