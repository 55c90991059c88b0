// SPDX-License-Identifier: MIT
#include "platform/posix/direction.hpp"

#include <sys/ioctl.h>

#include <cerrno>

#include "platform/posix/reasons.hpp"
#include "platform/posix/rs485.hpp"
#include "platform/reason.hpp"

namespace vakor::posix {

namespace reason = sys::reason;

namespace {

// Returns false on every path, so a caller can refuse in one `return` statement. The last error is
// set after the reason text, so it is what the caller of the open finds.
bool refuse(const char* path, const char* text) {
    give_reason(path, text);
    sys::SetLastError(sys::ERROR_INVALID_PARAMETER);
    return false;
}

// Copies the mapped options into the driver's form and lets set_rs485 judge the outcome. Only Set
// marks the port for put_back_direction; after the other outcomes the close leaves the driver's
// mode alone.
bool set_kernel(Port& port, const mapped::Rs485& options, const char* path) {
    Rs485Mode mode;
    mode.rts_on_send = options.rts_on_send;
    mode.delay_before_ms = options.delay_before_ms;
    mode.delay_after_ms = options.delay_after_ms;
    mode.rx_during_tx = options.rx_during_tx;
    Rs485Found found;
    switch (set_rs485(port.fd, mode, &found)) {
        case Rs485Outcome::Set:
            port.rs485_found = found;  // changed: from here on the close puts it back
            port.put_back_rs485 = true;
            return true;
        case Rs485Outcome::NoMode:
            return refuse(path,
                          "this driver has no RS-485 mode (a USB RS-485 adapter switches direction itself: "
                          "map it without rs485=)");
        case Rs485Outcome::NotAsAsked:
        case Rs485Outcome::BadOption:
            // Drivers take the mode and quietly drop what they cannot do: left as found.
            return refuse(path,
                          "the driver's RS-485 mode does not run what the line asks (a delay or an RTS level "
                          "it lacks): left as found");
        case Rs485Outcome::Failed:
            break;
    }
    // Read before anything else can replace it: the last error becomes ERROR_INVALID_PARAMETER
    // below, so the driver's own number survives only in the reason text.
    const sys::DWORD error = sys::GetLastError();
    give_reason(path, "the driver refused its RS-485 mode (TIOCSRS485: error ");
    reason::append_number(error);
    reason::append(")");
    sys::SetLastError(sys::ERROR_INVALID_PARAMETER);
    return false;
}

bool set_toggle(Port& port, const mapped::Rs485& options, const char* path) {
    // Must come before the first set_rts_sending, which works out the receiving level from it.
    port.toggle.rts_on_send = options.rts_on_send;
    // RTS at its receiving level from the open on (every non-blocking open of a tty raises it).
    if (!set_rts_sending(port, false)) {
        // Copied at once, since the calls that build the reason may change errno.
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
    // Milliseconds to the clock's nanoseconds, widened first: 5 ms is stored as 5,000,000.
    port.toggle.before = static_cast<Nanos>(options.delay_before_ms) * kNanosPerMs;
    port.toggle.after = static_cast<Nanos>(options.delay_after_ms) * kNanosPerMs;
    // Set last, so a port whose RTS could not be switched is not marked as toggling.
    port.toggle.on = true;
    return true;
}

}  // namespace

bool set_direction(sys::HANDLE handle, const mapped::Rs485& options, const char* path) {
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

// tear_down calls this first, while the descriptor is still open. Without a kernel mode set by
// set_kernel it does nothing.
void put_back_direction(Port& port) {
    if (!port.put_back_rs485) return;
    // A line gone meanwhile refuses: nothing is left to put back then. The last error is
    // the close's business, not this.
    const sys::DWORD error = sys::GetLastError();
    put_back_rs485(port.fd, port.rs485_found);
    sys::SetLastError(error);
    port.put_back_rs485 = false;
}

bool set_rts_sending(const Port& port, bool sending) {
    int bits = TIOCM_RTS;
    // The receiving level is the opposite of the sending one. With rts_on_send true, sending
    // raises RTS and receiving lowers it; with false, sending lowers it and receiving raises it.
    const bool high = sending == port.toggle.rts_on_send;
    return ioctl(port.fd, high ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

// Unknown is kept apart from No because asking again may turn No into Yes, while a refused ioctl
// says nothing about the transmitter.
Empty transmitter_empty(const Port& port) {
    unsigned int lsr = 0;
    if (ioctl(port.fd, TIOCSERGETLSR, &lsr) != 0) return Empty::Unknown;
    return (lsr & TIOCSER_TEMT) != 0 ? Empty::Yes : Empty::No;
}

}  // namespace vakor::posix
