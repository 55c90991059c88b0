// SPDX-License-Identifier: MIT
#include "platform/posix/reasons.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/reason.hpp"

namespace vakor::posix {

namespace reason = sys::reason;

namespace {

constexpr const char* kUnknown = "the system refused it";

// A decimal or hexadecimal number at *p, moving past it; false when there is none.
bool read_number(const char*& p, const char* end, unsigned base, unsigned long long* value) {
    *value = 0;
    const char* start = p;
    for (; p < end; ++p) {
        const char c = *p;
        const int digit = c >= '0' && c <= '9'                  ? c - '0'
                          : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                 : -1;
        if (digit < 0) break;
        *value = *value * base + static_cast<unsigned>(digit);
    }
    return p != start;
}

void skip_blanks(const char*& p, const char* end) {
    while (p < end && *p == ' ') ++p;
}
void skip_word(const char*& p, const char* end) {
    while (p < end && *p != ' ') ++p;
}

// The pid in one line of /proc/locks ("1: FLOCK  ADVISORY  WRITE 4242 00:05:87 0 EOF") when
// it is a flock on the given file; 0 otherwise.
pid_t flock_holder(const char* line, const char* end, dev_t device, ino_t inode) {
    const char* p = line;
    skip_word(p, end);  // "1:"
    skip_blanks(p, end);
    if (end - p < 5 || std::strncmp(p, "FLOCK", 5) != 0) return 0;
    skip_word(p, end);
    skip_blanks(p, end);
    skip_word(p, end);  // ADVISORY
    skip_blanks(p, end);
    skip_word(p, end);  // WRITE
    skip_blanks(p, end);
    unsigned long long pid = 0, major_number = 0, minor_number = 0, node = 0;
    if (!read_number(p, end, 10, &pid)) return 0;
    skip_blanks(p, end);
    if (!read_number(p, end, 16, &major_number) || p >= end || *p++ != ':') return 0;
    if (!read_number(p, end, 16, &minor_number) || p >= end || *p++ != ':') return 0;
    if (!read_number(p, end, 10, &node)) return 0;
    if (major_number != major(device) || minor_number != minor(device) || node != inode) return 0;
    return static_cast<pid_t>(pid);
}

// The process that holds a flock on the file, from /proc/locks; 0 when none is seen. Reads
// it through a stack buffer, line by line.
pid_t find_flock_holder(dev_t device, ino_t inode) {
    const int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[2048];
    std::size_t kept = 0;  // the start of a line not yet whole
    pid_t found = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer + kept, sizeof buffer - kept);
        if (n <= 0) break;
        const char* end = buffer + kept + n;
        const char* line = buffer;
        for (const char* p = buffer; p < end; ++p) {
            if (*p != '\n') continue;
            if (found == 0) found = flock_holder(line, p, device, inode);
            line = p + 1;
        }
        kept = static_cast<std::size_t>(end - line);
        if (kept == sizeof buffer) kept = 0;  // a line longer than the buffer: not a lock line
        std::memmove(buffer, line, kept);
        if (found != 0) break;
    }
    close(fd);
    return found;
}

// " by process PID (NAME)" for the flock holder of path, where one is seen, else " by
// another open".
void append_holder(const char* path, bool say_unseen) {
    struct stat status {};
    const pid_t holder = stat(path, &status) == 0 ? find_flock_holder(status.st_dev, status.st_ino) : 0;
    if (holder == 0) {
        if (say_unseen) reason::append(" by another open");
        return;
    }
    reason::append(" by process ");
    reason::append_number(holder);
    char comm_path[32] = "/proc/";
    std::size_t at = 6;
    char digits[12];
    std::size_t count = 0;
    for (auto value = static_cast<unsigned long>(holder); value != 0; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
    while (count > 0) comm_path[at++] = digits[--count];
    std::memcpy(comm_path + at, "/comm", 6);
    const int fd = open(comm_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char name[32];
    const ssize_t n = read(fd, name, sizeof name);
    close(fd);
    if (n <= 1) return;
    reason::append(" (");
    reason::append(name, static_cast<std::size_t>(n - 1));  // without its newline
    reason::append(")");
}

}  // namespace

const char* errno_text(int error_number) {
    switch (error_number) {
        case ENOENT:
            return "no such file or directory";
        case ENXIO:
            return "no device behind it";
        case ENODEV:
            return "no such device";
        case ENOTTY:
            return "not a terminal";
        case EIO:
            return "input/output error (the device is gone)";
        case ENOTDIR:
            return "a part of the path is not a directory";
        case EISDIR:
            return "a directory, not a device";
        case ELOOP:
            return "too many symbolic links";
        case ENAMETOOLONG:
            return "the path is too long";
        case EACCES:
            return "permission denied (this user may not open it)";
        case EPERM:
            return "operation not permitted";
        case EBUSY:
            return "in use: held exclusively (TIOCEXCL)";
        case EWOULDBLOCK:
            return "in use: locked";
        case EROFS:
            return "read-only file system";
        case EMFILE:
            return "the process has too many files open";
        case ENFILE:
            return "the system has too many files open";
        case ENOMEM:
            return "out of memory";
        case EINVAL:
            return "the driver refused the setting";
        case EPIPE:
            return "the other end is closed";
        case EBADF:
            return "the port's descriptor was closed under the library";
        default:
            return kUnknown;
    }
}

void give_reason(const char* path, const char* text) {
    // A long path by its end (the device's own name), so that what happened still fits.
    constexpr std::size_t kShownPath = 96;
    const std::size_t size = std::strlen(path);
    if (size > kShownPath) {
        reason::set("...");
        reason::append(path + size - kShownPath);
    } else {
        reason::set(path);
    }
    reason::append(": ");
    reason::append(text);
}

void give_open_reason(const char* path, int error_number) {
    // The looks below (readlink, /proc) must not change what the caller finds in errno.
    const int saved_errno = errno;
    give_reason(path, errno_text(error_number));
    if (error_number == ENOENT) {
        // A link whose target is missing (an adapter unplugged, a simulator not running).
        char target[96];
        const ssize_t n = readlink(path, target, sizeof target - 1);
        if (n > 0) {
            give_reason(path, "a link to ");
            reason::append(target, static_cast<std::size_t>(n));
            reason::append(", which does not exist");
        }
    } else if (error_number == EWOULDBLOCK || error_number == EBUSY) {
        append_holder(path, error_number == EWOULDBLOCK);
    }
    if (errno_text(error_number) == kUnknown) {
        reason::append(" (errno ");
        reason::append_number(error_number);
        reason::append(")");
    }
    errno = saved_errno;
}

}  // namespace vakor::posix
