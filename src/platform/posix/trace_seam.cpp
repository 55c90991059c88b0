// SPDX-License-Identifier: MIT
// The call trace's seam on POSIX: getenv, open and write, the two clocks, the ids, errno.
#include "platform/trace_seam.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/mapped/mapped.hpp"
#include "platform/posix/clock.hpp"

namespace vakor::sys::trace_seam {

bool read_switch(char* buffer, std::size_t capacity) {
    // secure_getenv: a set-user-ID program traces nothing, so that VAKOR_TRACE cannot make it
    // create or append to a file with its rights.
    const char* value = ::secure_getenv("VAKOR_TRACE");
    if (value == nullptr || value[0] == '\0') return false;
    const std::size_t size = std::strlen(value);
    if (size >= capacity) return false;
    std::memcpy(buffer, value, size + 1);
    return true;
}

Destination open_standard_error() {
    return STDERR_FILENO;
}

Destination open_debug_output() {
    return kNoDestination;  // a Windows debugger's channel: nothing of the kind here
}

Destination open_file(const char* path) {
    // A path that exists as anything but a regular file is left alone without opening it: an
    // open alone can have effects (a serial device toggles its modem lines).
    struct stat before {};
    if (::lstat(path, &before) == 0 && !S_ISREG(before.st_mode)) return kNoDestination;
    const int fd =
        ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
               S_IRUSR | S_IWUSR);
    if (fd < 0) return kNoDestination;
    // What was opened is what counts: the path may have changed since the check.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return kNoDestination;
    }
    return fd;
}

void append(Destination destination, const char* text, std::size_t size) {
    const int fd = static_cast<int>(destination);
    while (size > 0) {
        const ssize_t written = ::write(fd, text, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // full, gone, or would block: the line is dropped
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}

std::int64_t utc_microseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::int64_t monotonic_nanoseconds() {
    return posix::now_ns();
}

std::uint32_t process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t thread_id() {
    return static_cast<std::uint32_t>(::gettid());
}

void yield_thread() {
    ::sched_yield();
}

ErrorState save_error_state() {
    return ErrorState{errno, 0};
}

void restore_error_state(const ErrorState& state) {
    errno = state.error_number;
}

Reconnect take_reconnect(std::int32_t port) {
    const mapped::ReconnectNote note = mapped::take_reconnect_note(handle_from_int(port));
    return Reconnect{note.reconnected, note.failed, note.failure};
}

}  // namespace vakor::sys::trace_seam
