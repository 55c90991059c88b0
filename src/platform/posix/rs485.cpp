// SPDX-License-Identifier: MIT
#include "platform/posix/rs485.hpp"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/errors.hpp"

namespace vakor::posix {
namespace {

using namespace sys;

// The same layout on 32 and 64 bits (no long, no pointer): a 32-bit program on a 64-bit
// kernel passes it as it is.
static_assert(sizeof(serial_rs485) == sizeof(Rs485Found::words));

// The flags the library asks for and compares; the rest of what the driver had is kept.
constexpr std::uint32_t kAsked = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND |
                                 SER_RS485_RX_DURING_TX;

serial_rs485 from(const Rs485Found& found) {
    serial_rs485 r;
    std::memcpy(&r, found.words, sizeof r);
    return r;
}

}  // namespace

bool get_rs485(int fd, Rs485State* state) {
    serial_rs485 r{};
    if (ioctl(fd, TIOCGRS485, &r) != 0) {
        SetLastError(errno == ENOTTY ? ERROR_INVALID_PARAMETER : io_error(errno));
        return false;
    }
    *state = {r.flags, r.delay_rts_before_send, r.delay_rts_after_send};
    return true;
}

Rs485Outcome set_rs485(int fd, const Rs485Mode& mode, Rs485Found* found) {
    if (mode.delay_before_ms > kRs485LongestDelayMs || mode.delay_after_ms > kRs485LongestDelayMs) {
        fail(ERROR_INVALID_PARAMETER);
        return Rs485Outcome::BadOption;
    }
    serial_rs485 before{};
    if (ioctl(fd, TIOCGRS485, &before) != 0) {
        if (errno != ENOTTY) {
            fail(io_error(errno));
            return Rs485Outcome::Failed;
        }
        fail(ERROR_INVALID_PARAMETER);
        return Rs485Outcome::NoMode;
    }
    std::memcpy(found->words, &before, sizeof before);

    serial_rs485 wanted = before;
    // Exactly one of the two RTS levels: with both or neither the kernel picks one itself.
    wanted.flags = (before.flags & ~kAsked) | SER_RS485_ENABLED |
                   (mode.rts_on_send ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND) |
                   (mode.rx_during_tx ? SER_RS485_RX_DURING_TX : 0u);
    wanted.delay_rts_before_send = mode.delay_before_ms;
    wanted.delay_rts_after_send = mode.delay_after_ms;
    serial_rs485 taken = wanted;  // the kernel writes back what it took
    if (ioctl(fd, TIOCSRS485, &taken) != 0) {
        const int error = errno;
        fail(error == ENOTTY ? ERROR_INVALID_PARAMETER : io_error(error));
        return error == ENOTTY ? Rs485Outcome::NoMode : Rs485Outcome::Failed;
    }
    serial_rs485 got{};
    const bool read = ioctl(fd, TIOCGRS485, &got) == 0;
    const int read_error = errno;
    if (read && (got.flags & kAsked) == (wanted.flags & kAsked) &&
        got.delay_rts_before_send == wanted.delay_rts_before_send &&
        got.delay_rts_after_send == wanted.delay_rts_after_send) {
        return Rs485Outcome::Set;
    }
    ioctl(fd, TIOCSRS485, &before);  // as found; the refusal below is what the caller hears
    if (!read) {
        fail(io_error(read_error));
        return Rs485Outcome::Failed;
    }
    fail(ERROR_INVALID_PARAMETER);
    return Rs485Outcome::NotAsAsked;
}

bool put_back_rs485(int fd, const Rs485Found& found) {
    serial_rs485 r = from(found);
    if (ioctl(fd, TIOCSRS485, &r) == 0) return true;
    fail(io_error(errno));
    return false;
}

}  // namespace vakor::posix
