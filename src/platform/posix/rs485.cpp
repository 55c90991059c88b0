#include "platform/posix/rs485.hpp"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "platform/posix/reasons.hpp"
#include "platform/reason.hpp"

namespace vakor::posix {

namespace reason = sys::reason;

namespace {

// The flags this library sets; the driver's others (bus termination, addressing) stay as found.
constexpr __u32 kOurFlags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND |
                            SER_RS485_RX_DURING_TX;

bool refuse(const char* path, const char* text) {
    give_reason(path, text);
    sys::SetLastError(sys::ERROR_INVALID_PARAMETER);
    return false;
}

// A driver's refusal of TIOCGRS485 or TIOCSRS485, in words.
bool refuse_mode(const char* path, const char* step, int error_number) {
    if (error_number == ENOTTY) {
        return refuse(path,
                      "this driver has no RS-485 mode (a USB RS-485 adapter switches direction itself: "
                      "map it without rs485=)");
    }
    give_reason(path, "the driver refused its RS-485 mode (");
    reason::append(step);
    reason::append(": ");
    reason::append(errno_text(error_number));
    reason::append(")");
    sys::SetLastError(sys::ERROR_INVALID_PARAMETER);
    return false;
}

__u32 wanted_flags(const mapped::Rs485& options) {
    return SER_RS485_ENABLED | (options.rts_on_send ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND) |
           (options.rx_during_tx ? SER_RS485_RX_DURING_TX : 0u);
}

bool set_kernel(Port& port, const mapped::Rs485& options, const char* path) {
    serial_rs485 found{};
    if (ioctl(port.fd, TIOCGRS485, &found) != 0) return refuse_mode(path, "TIOCGRS485", errno);
    serial_rs485 wanted = found;
    wanted.flags = (found.flags & ~kOurFlags) | wanted_flags(options);
    wanted.delay_rts_before_send = options.delay_before_ms;
    wanted.delay_rts_after_send = options.delay_after_ms;
    serial_rs485 given = wanted;  // the driver writes back what it took
    if (ioctl(port.fd, TIOCSRS485, &given) != 0) return refuse_mode(path, "TIOCSRS485", errno);
    port.rs485_found = found;  // changed: from here on the close puts it back
    port.put_back_rs485 = true;

    // Drivers take the mode and quietly drop what they cannot do (a delay, one of the
    // levels): what they run is read back, and anything but what the line asks is refused.
    serial_rs485 now{};
    if (ioctl(port.fd, TIOCGRS485, &now) != 0) return refuse_mode(path, "TIOCGRS485", errno);
    if ((now.flags & kOurFlags) == wanted_flags(options) &&
        now.delay_rts_before_send == wanted.delay_rts_before_send &&
        now.delay_rts_after_send == wanted.delay_rts_after_send) {
        return true;
    }
    give_reason(path, "the driver's RS-485 mode runs flags 0x");
    char hex[9] = {};
    for (int i = 7; i >= 0; --i) hex[7 - i] = "0123456789abcdef"[(now.flags >> (4 * i)) & 15u];
    reason::append(hex);
    reason::append(", delays ");
    reason::append_number(now.delay_rts_before_send);
    reason::append("/");
    reason::append_number(now.delay_rts_after_send);
    reason::append(" ms, not what the line asks");
    sys::SetLastError(sys::ERROR_INVALID_PARAMETER);
    return false;
}

bool set_toggle(Port& port, const mapped::Rs485& options, const char* path) {
    port.toggle.rts_on_send = options.rts_on_send;
    // RTS at its receiving level from the open on (the 8250 driver raises it at the open).
    if (!set_rts_sending(port, false)) {
        const int error_number = errno;
        if (error_number == ENOTTY || error_number == EINVAL) {
            return refuse(path, "this driver has no RTS line that the library can switch (TIOCMBIS/TIOCMBIC "
                                "refused): rs485=toggle cannot work on it");
        }
        give_reason(path, "RTS (TIOCMBIS/TIOCMBIC): ");
        reason::append(errno_text(error_number));
        sys::SetLastError(sys::ERROR_INVALID_PARAMETER);
        return false;
    }
    port.toggle.before = static_cast<Nanos>(options.delay_before_ms) * kNanosPerMs;
    port.toggle.after = static_cast<Nanos>(options.delay_after_ms) * kNanosPerMs;
    port.toggle.on = true;
    return true;
}

}  // namespace

bool set_rs485(sys::HANDLE handle, const mapped::Rs485& options, const char* path) {
    PortRef port(handle);
    if (!port) return false;
    switch (options.mode) {
        case mapped::Direction::None:
            return true;
        case mapped::Direction::Kernel:
            return set_kernel(*port.get(), options, path);
        case mapped::Direction::Toggle:
            return set_toggle(*port.get(), options, path);
    }
    return true;
}

void put_back_rs485(Port& port) {
    if (!port.put_back_rs485) return;
    serial_rs485 found = port.rs485_found;
    ioctl(port.fd, TIOCSRS485, &found);  // a line gone meanwhile refuses: nothing left to put back
    port.put_back_rs485 = false;
}

bool set_rts_sending(const Port& port, bool sending) {
    int bits = TIOCM_RTS;
    const bool high = sending == port.toggle.rts_on_send;
    return ioctl(port.fd, high ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

Empty transmitter_empty(const Port& port) {
    unsigned int lsr = 0;
    if (ioctl(port.fd, TIOCSERGETLSR, &lsr) != 0) return Empty::Unknown;
    return (lsr & TIOCSER_TEMT) != 0 ? Empty::Yes : Empty::No;
}

}  // namespace vakor::posix
