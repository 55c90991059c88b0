// SPDX-License-Identifier: MIT
// Kept apart from the rest of the device: <asm/termbits.h> declares its own struct termios
// and cannot be included beside glibc's <termios.h>.
#include "sim/line.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>

// Declared by hand with C linkage, so that it binds to the C library's function; the variadic
// argument carries the termios2 pointer in the calls below.
extern "C" int ioctl(int fd, unsigned long request, ...);

namespace vakor::sim {
namespace {

// The rates the old-style speed codes stand for, for a driver that leaves c_ospeed unset.
std::uint32_t rate_of_code(unsigned code) {
    // The codes are bit patterns, not numbers, so each needs its own case. A code not listed gives
    // 0, which read_line_rate passes on as an unknown rate.
    switch (code) {
        case B50:
            return 50;
        case B75:
            return 75;
        case B110:
            return 110;
        case B134:
            return 134;
        case B150:
            return 150;
        case B200:
            return 200;
        case B300:
            return 300;
        case B600:
            return 600;
        case B1200:
            return 1200;
        case B1800:
            return 1800;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        case B460800:
            return 460800;
        case B500000:
            return 500000;
        case B576000:
            return 576000;
        case B921600:
            return 921600;
        case B1000000:
            return 1000000;
        case B1152000:
            return 1152000;
        case B1500000:
            return 1500000;
        case B2000000:
            return 2000000;
        case B2500000:
            return 2500000;
        case B3000000:
            return 3000000;
        case B3500000:
            return 3500000;
        case B4000000:
            return 4000000;
        default:
            return 0;
    }
}

}  // namespace

// Reads the current settings, changes only the raw mode bits and writes them back, so the rate and
// the stop bits stay as they were.
bool make_raw(int fd) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                        IXOFF | IXANY | IMAXBEL | IUCLC);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    // CSIZE is a field of several bits and must be cleared before CS8 is set. Without HUPCL the
    // last close does not drop the modem lines.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CRTSCTS | HUPCL);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // A blocking read returns as soon as one byte is there, with no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &t) == 0;
}

bool set_line(int fd, std::uint32_t baud, int data_bits, char parity, bool two_stop_bits) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    // Every field set below is cleared first, since the new values are only ORed in and old bits
    // would mix with them.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    // BOTHER makes the driver take the rate from c_ispeed and c_ospeed; the copy shifted by
    // IBSHIFT does the same for the input side.
    t.c_cflag |= BOTHER | static_cast<tcflag_t>(BOTHER) << IBSHIFT;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    // Any count other than 5, 6 or 7 gives 8 data bits.
    t.c_cflag |= data_bits == 5 ? CS5 : data_bits == 6 ? CS6 : data_bits == 7 ? CS7 : CS8;
    switch (parity) {
        case 'O':
            t.c_cflag |= PARENB | PARODD;
            break;
        case 'E':
            t.c_cflag |= PARENB;
            break;
        // CMSPAR makes the parity bit constant: 1 with PARODD (mark), 0 without it (space).
        case 'M':
            t.c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case 'S':
            t.c_cflag |= PARENB | CMSPAR;
            break;
        // N, like any letter not listed, leaves parity off, as PARENB was cleared above.
        default:
            break;
    }
    if (two_stop_bits) t.c_cflag |= CSTOPB;
    return ioctl(fd, TCSETS2, &t) == 0;
}

LineRate read_line_rate(int fd) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return {};
    LineRate rate;
    rate.two_stop_bits = (t.c_cflag & CSTOPB) != 0;
    const unsigned code = t.c_cflag & CBAUD;
    // B0 means hung up: baud stays 0, while the stop bits already read are still returned.
    if (code == B0) return rate;
    rate.baud = t.c_ospeed != 0 ? t.c_ospeed : rate_of_code(code);
    return rate;
}

std::uint64_t char_time_ns(const LineRate& rate, int data_bits, bool parity) {
    if (rate.baud == 0) return 0;
    // Counted in half bits, so that one and a half stop bits stay exact.
    std::uint64_t half_bits = 2u * static_cast<std::uint64_t>(1 + data_bits + (parity ? 1 : 0));
    // For 5 data bits without parity and two stop bits set: 2 * 6 + 3 = 15 half bits, or 7.5 bit
    // times.
    half_bits += rate.two_stop_bits ? (data_bits == 5 ? 3u : 4u) : 2u;
    // 9600 baud with 8 data bits, no parity and one stop bit gives 20 half bits, so 20e9 / 19200 =
    // 1041666 ns, rounded down. The product needs 64 bits, as 20e9 is already too large for 32.
    return half_bits * 1'000'000'000ull / (2ull * rate.baud);
}

}  // namespace vakor::sim
