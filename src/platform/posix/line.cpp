// SPDX-License-Identifier: MIT
#include "platform/posix/line.hpp"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "platform/line_rule.hpp"
#include "platform/mapped/mapped.hpp"
#include "platform/posix/drivers.hpp"
#include "platform/posix/reasons.hpp"
#include "platform/reason.hpp"
#include "platform/posix/errors.hpp"

namespace vakor::posix {

using namespace sys;

namespace {

constexpr tcflag_t kParityBits = PARENB | PARODD | CMSPAR;
constexpr WORD kXonLimit = 2048;  // what Windows' serial driver reports by default
constexpr WORD kXoffLimit = 512;
constexpr int kLowLatency = static_cast<int>(ASYNC_LOW_LATENCY);

tcflag_t size_bits(BYTE size) {
    switch (size) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

BYTE size_of(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

tcflag_t parity_bits(BYTE parity) {
    switch (parity) {
        case ODDPARITY:
            return PARENB | PARODD;
        case EVENPARITY:
            return PARENB;
        case MARKPARITY:
            return PARENB | CMSPAR | PARODD;
        case SPACEPARITY:
            return PARENB | CMSPAR;
        default:
            return 0;
    }
}

BYTE parity_of(tcflag_t cflag) {
    if ((cflag & PARENB) == 0) return NOPARITY;
    if ((cflag & CMSPAR) != 0) return (cflag & PARODD) != 0 ? MARKPARITY : SPACEPARITY;
    return (cflag & PARODD) != 0 ? ODDPARITY : EVENPARITY;
}

// The driver took the setting: the frame exactly, the rate within 2% (drivers round
// BOTHER rates to what their divisors give).
bool applied(const Termios2& wanted, const Termios2& got) {
    constexpr tcflag_t kFrame = CSIZE | kParityBits | CSTOPB;
    if ((wanted.c_cflag & kFrame) != (got.c_cflag & kFrame)) return false;
    return rate_within_tolerance(wanted.c_ospeed, got.c_ospeed) &&
           rate_within_tolerance(wanted.c_ospeed, got.c_ispeed);
}

}  // namespace

void make_raw(Termios2& termios) {
    termios.c_iflag = 0;  // no CR/LF mapping, no XON/XOFF, no stripping, no parity marks
    termios.c_oflag = 0;  // no output processing
    termios.c_lflag = 0;  // no canonical mode, echo, signals or extensions
    termios.c_cflag |= CLOCAL | CREAD;
    termios.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    termios.c_cc[kVmin] = 1;
    termios.c_cc[kVtime] = 0;
}

LineSettings line_from_termios(const Termios2& termios) {
    LineSettings line;
    line.baud = termios.c_ospeed;
    line.size = size_of(termios.c_cflag);
    line.parity = parity_of(termios.c_cflag);
    const bool stop_bit = (termios.c_cflag & CSTOPB) != 0;
    line.stop = !stop_bit ? ONESTOPBIT : line.size == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    return line;
}

bool request_low_latency(int fd) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & kLowLatency) != 0) return false;
    serial.flags |= kLowLatency;
    return ioctl(fd, TIOCSSERIAL, &serial) == 0;  // a refusal changes nothing
}

void let_go_of_line(const Port& port) {
    const int fd = port.fd;
    serial_struct serial{};
    if (port.set_low_latency && ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags &= ~kLowLatency;
        ioctl(fd, TIOCSSERIAL, &serial);
    }
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    ioctl(fd, TCFLSH, TCOFLUSH);
    if (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) ioctl(fd, TIOCVHANGUP);  // refusal: the kernel waits
}

}  // namespace vakor::posix

namespace vakor::sys {

using namespace vakor::posix;

BOOL GetCommState(HANDLE handle, DCB* dcb) {
    if (mapped::is_mapped_handle(handle)) return mapped::get_comm_state(handle, dcb);
    if (dcb == nullptr) return fail(ERROR_INVALID_PARAMETER);
    PortRef port(handle);
    if (!port) return 0;
    Termios2 termios{};
    if (ioctl(port->fd, kTcgets2, &termios) != 0) return fail(io_error(errno));

    LineSettings line = line_from_termios(termios);
    if (port->is_pty) {
        // A pseudo-terminal has no line and forgets the frame (Linux forces 8 data bits
        // without parity on it): report what was set.
        std::lock_guard lock(port_mutex());
        line = port->line;
    }
    *dcb = DCB{};
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = line.baud;
    dcb->fBinary = 1;
    dcb->fParity = (termios.c_iflag & INPCK) != 0 ? 1 : 0;
    const bool rts_cts = (termios.c_cflag & CRTSCTS) != 0;
    dcb->fOutxCtsFlow = rts_cts ? 1 : 0;
    dcb->fRtsControl = rts_cts ? 2 : 1;  // RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE
    dcb->fDtrControl = 1;                // DTR_CONTROL_ENABLE
    dcb->fTXContinueOnXoff = 1;
    dcb->fOutX = (termios.c_iflag & IXON) != 0 ? 1 : 0;
    dcb->fInX = (termios.c_iflag & IXOFF) != 0 ? 1 : 0;
    dcb->XonLim = kXonLimit;
    dcb->XoffLim = kXoffLimit;
    dcb->ByteSize = line.size;
    dcb->Parity = line.parity;
    dcb->StopBits = line.stop;
    dcb->XonChar = static_cast<char>(termios.c_cc[kVstart]);
    dcb->XoffChar = static_cast<char>(termios.c_cc[kVstop]);
    return 1;
}

BOOL SetCommState(HANDLE handle, DCB* dcb) {
    if (mapped::is_mapped_handle(handle)) return mapped::set_comm_state(handle, dcb);
    if (dcb == nullptr) return fail(ERROR_INVALID_PARAMETER);
    PortRef port(handle);
    if (!port) return 0;
    if (const char* refusal = line_refusal(dcb->BaudRate, dcb->ByteSize, dcb->Parity, dcb->StopBits)) {
        sys::reason::set("the line cannot take ");
        sys::reason::append(refusal);
        return fail(ERROR_INVALID_PARAMETER);
    }

    Termios2 before{};
    if (ioctl(port->fd, kTcgets2, &before) != 0) return fail(io_error(errno));
    Termios2 wanted = before;
    wanted.c_cflag &= ~(kCbaud | kCibaud | CSIZE | kParityBits | CSTOPB | CRTSCTS);
    wanted.c_cflag |= kBother | size_bits(dcb->ByteSize) | parity_bits(dcb->Parity);
    if (dcb->StopBits != ONESTOPBIT) wanted.c_cflag |= CSTOPB;  // with CS5: one and a half
    if (dcb->fOutxCtsFlow) wanted.c_cflag |= CRTSCTS;
    wanted.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    if (dcb->fOutX) wanted.c_iflag |= IXON;
    if (dcb->fInX) wanted.c_iflag |= IXOFF;
    wanted.c_ispeed = dcb->BaudRate;
    wanted.c_ospeed = dcb->BaudRate;
    // What the driver would read back as set but run otherwise is refused before the line
    // is touched.
    if (driver_refuses(port->driver, port->fd, wanted)) return fail(ERROR_INVALID_PARAMETER);
    if (ioctl(port->fd, kTcsets2, &wanted) != 0) {
        const int error_number = errno;
        sys::reason::set("the driver refused the settings: ");
        sys::reason::append(errno_text(error_number));
        return fail(error_number == EINVAL ? ERROR_INVALID_PARAMETER : io_error(error_number));
    }

    // A real line reports what its driver applied: refuse what it did not take, and put
    // the line back as it was. (A pseudo-terminal keeps rate and stop bits but forces
    // CS8 without parity: it takes every valid setting, as it has no line to set.)
    if (!port->is_pty) {
        Termios2 got{};
        if (ioctl(port->fd, kTcgets2, &got) != 0) return fail(io_error(errno));
        if (!applied(wanted, got)) {
            ioctl(port->fd, kTcsets2, &before);
            const LineSettings read_back = line_from_termios(got);
            sys::reason::set("the driver did not take the settings: asked for ");
            sys::reason::append_number(dcb->BaudRate);
            sys::reason::append(", it reads back ");
            sys::reason::append_number(read_back.baud);
            sys::reason::append(" with ");
            sys::reason::append_number(read_back.size);
            sys::reason::append(" data bits");
            return fail(ERROR_INVALID_PARAMETER);
        }
    }
    std::lock_guard lock(port_mutex());
    port->line.baud = dcb->BaudRate;
    port->line.size = dcb->ByteSize;
    port->line.parity = dcb->Parity;
    port->line.stop = dcb->StopBits;
    return 1;
}

}  // namespace vakor::sys
