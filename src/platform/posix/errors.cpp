// SPDX-License-Identifier: MIT
#include "platform/posix/errors.hpp"

#include <cerrno>

namespace vakor::sys {

namespace {
// Per thread, as Win32's. Constant-initialised: nothing runs at load or thread start.
// initial-exec: glibc serves it from its static TLS block, also when the library is
// dlopen'ed (Python's ctypes), where the default model would take a block from malloc at
// each thread's first call.
thread_local DWORD t_last_error __attribute__((tls_model("initial-exec"))) = 0;
}  // namespace

DWORD GetLastError() {
    return t_last_error;
}
void SetLastError(DWORD error) {
    t_last_error = error;
}

}  // namespace vakor::sys

namespace vakor::posix {

using namespace sys;

DWORD open_error(int error_number) {
    switch (error_number) {
        // The device is not there, or the path leads to no terminal.
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case ENOTTY:
        case EIO:
        case ENOTDIR:
        case EISDIR:
        case ELOOP:
        case ENAMETOOLONG:
            return ERROR_FILE_NOT_FOUND;
        // The device is someone else's: permissions, TIOCEXCL (EBUSY), the flock (EWOULDBLOCK).
        case EACCES:
        case EPERM:
        case EBUSY:
        case EWOULDBLOCK:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        default:
            return ERROR_GEN_FAILURE;
    }
}

DWORD io_error(int error_number) {
    switch (error_number) {
        case EIO:
        case ENXIO:
        case ENODEV:
        case EPIPE:
        // The handle is open in the table, so its descriptor can only have been closed under
        // the library (another part of the process closing that number): gone for this port.
        case EBADF:
            return ERROR_DEVICE_NOT_CONNECTED;  // the line went away
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace vakor::posix
