// SPDX-License-Identifier: MIT
// The port mapping file of mapping_file.hpp on Linux and other POSIX systems.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/mapped/mapping_file.hpp"

namespace vakor::mapped {

namespace {

constexpr char kMappingName[] = "VakorDLL.ports";
constexpr std::size_t kPathSize = 4096;

// The administrator's mapping, read when there is no VakorDLL.ports beside the library. A
// constant of the build: the unit tests compile their own copy of this file with a path in
// their build tree (VAKOR_SYSTEM_PORTS_FILE), so that they never read the host's /etc; the
// library and the tools have no other.
#ifdef VAKOR_SYSTEM_PORTS_FILE
constexpr char kSystemMapping[] = VAKOR_SYSTEM_PORTS_FILE;
#else
constexpr char kSystemMapping[] = "/etc/vakordll/ports";
#endif

// The path of VakorDLL.ports in the directory of the module that holds `module` (the
// shared library, or the program it is linked into). False when it cannot be made.
bool path_beside_library(const void* module, char (&path)[kPathSize]) {
    Dl_info info{};
    if (dladdr(module, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    const char* slash = std::strrchr(info.dli_fname, '/');
    const std::size_t directory = slash == nullptr ? 0 : static_cast<std::size_t>(slash - info.dli_fname) + 1;
    if (directory + sizeof kMappingName > kPathSize) return false;
    std::memcpy(path, info.dli_fname, directory);
    std::memcpy(path + directory, kMappingName, sizeof kMappingName);
    return true;
}

int open_for_reading(const char* path) {
    for (;;) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Copies the path, cut to fit, into the caller's buffer.
void tell_path(const char* path, char* out, std::size_t capacity) {
    if (out == nullptr || capacity == 0) return;
    std::size_t n = 0;
    for (; n + 1 < capacity && path[n] != '\0'; ++n) out[n] = path[n];
    out[n] = '\0';
}

// A file that is not there is Absent (the next place is looked at); one that is there and
// cannot be opened is Unreadable (nothing after it is). The path goes to the caller's buffer.
MappingFile open_if_there(const char* path, std::intptr_t* handle, char* shown, std::size_t capacity) {
    const int fd = open_for_reading(path);
    if (fd < 0) {
        const bool absent = errno == ENOENT || errno == ENOTDIR;
        if (!absent) tell_path(path, shown, capacity);
        return absent ? MappingFile::Absent : MappingFile::Unreadable;
    }
    tell_path(path, shown, capacity);
    *handle = fd;
    return MappingFile::Open;
}

}  // namespace

MappingFile open_mapping_file(const void* module, std::intptr_t* handle, char* shown, std::size_t capacity) {
    // VAKOR_PORTS set and not empty names the file, and then nothing else is looked at:
    // a file it names that cannot be read fails every open, it never falls back.
    const char* named = std::getenv("VAKOR_PORTS");
    if (named != nullptr && named[0] != '\0') {
        tell_path(named, shown, capacity);
        const int fd = open_for_reading(named);
        if (fd < 0) return MappingFile::Unreadable;
        *handle = fd;
        return MappingFile::Open;
    }
    // Else the copy an application bundles beside the library, else the system's.
    char path[kPathSize];
    if (module == nullptr) module = reinterpret_cast<const void*>(&open_mapping_file);
    if (path_beside_library(module, path)) {
        const MappingFile beside = open_if_there(path, handle, shown, capacity);
        if (beside != MappingFile::Absent) return beside;
    }
    return open_if_there(kSystemMapping, handle, shown, capacity);
}

std::ptrdiff_t read_mapping_file(std::intptr_t handle, char* buffer, std::size_t count) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle), buffer, count);
        if (n >= 0) return n;
        if (errno != EINTR) return -1;  // a directory (EISDIR), a FIFO with no writer (EAGAIN), ...
    }
}

void close_mapping_file(std::intptr_t handle) {
    ::close(static_cast<int>(handle));
}

}  // namespace vakor::mapped
