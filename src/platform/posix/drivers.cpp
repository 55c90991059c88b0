// SPDX-License-Identifier: MIT
#include "platform/posix/drivers.hpp"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/reason.hpp"

namespace vakor::posix {
namespace {

// TIOCGSERIAL's request number carries no size: the kernel copies its own serial_struct.
// Its fields read here sit at the same offsets on 32 and 64 bits, and a 32-bit program
// (armhf) on a 64-bit kernel gets the kernel's 60-byte compat layout, this one.
static_assert(offsetof(serial_struct, flags) == 16 && offsetof(serial_struct, baud_base) == 28 &&
              offsetof(serial_struct, closing_wait) == 40);
static_assert(sizeof(serial_struct) == (sizeof(void*) == 4 ? 60 : 72));

constexpr std::size_t kSysPathSize = 96;  // "/sys/dev/char/MAJOR:MINOR/device/..." fits well
constexpr std::size_t kNameSize = 64;

// "/sys/dev/char/M:m/device/<tail>" into path; false when it does not fit.
bool device_path(dev_t device, const char* tail, char* path, std::size_t size) {
    const int n =
        std::snprintf(path, size, "/sys/dev/char/%u:%u/device/%s", major(device), minor(device), tail);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

// The last component of the device's driver link: the name the driver registered under.
bool driver_name(dev_t device, char* name, std::size_t size) {
    char path[kSysPathSize];
    char target[kSysPathSize * 2];
    if (!device_path(device, "driver", path, sizeof path)) return false;
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const char* last = std::strrchr(target, '/');
    last = last == nullptr ? target : last + 1;
    if (std::strlen(last) >= size) return false;
    std::strcpy(name, last);
    return true;
}

// A sysfs attribute holding a hexadecimal number ("0400\n"); 0 when missing or malformed.
std::uint16_t read_hex_attribute(dev_t device, const char* tail) {
    char path[kSysPathSize];
    if (!device_path(device, tail, path, sizeof path)) return 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[16];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    std::uint32_t value = 0;
    for (ssize_t i = 0; i < n; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) break;
        value = value * 16 + static_cast<std::uint32_t>(digit);
        if (value > 0xFFFF) return 0;
    }
    return static_cast<std::uint16_t>(value);
}

// The divisor of an FTDI baud generator, counted in eighths: round(base * 8 / rate).
// The chip takes an integer part of 14 bits and a fraction in eighths, and below 2 only
// the divisors 1 and 1.5 (it has no encoding for the others): rate = base / divisor.
std::uint32_t ftdi_divided_rate(std::uint32_t base, std::uint32_t rate) {
    constexpr std::uint64_t kLargestEighths = (std::uint64_t{0x3FFF} << 3) | 7;
    if (rate == 0 || rate > base) return 0;
    const std::uint64_t eighths = (std::uint64_t{base} * 8 + rate / 2) / rate;
    if (eighths > kLargestEighths) return 0;
    if (eighths < 16 && eighths != 8 && eighths != 12) return 0;
    return static_cast<std::uint32_t>((std::uint64_t{base} * 8 + eighths / 2) / eighths);
}

// FTDI's high-speed chips (FT2232H 0x0700, FT4232H 0x0800, FT232H 0x0900 in bcdDevice)
// have a 12 MHz baud base besides the 3 MHz of the others.
bool is_ftdi_h_chip(std::uint16_t bcd_device) {
    return bcd_device == 0x0700 || bcd_device == 0x0800 || bcd_device == 0x0900;
}

// Both rates of the termios (set equal by SetCommState) run within tolerance. When one does
// not, the reason names the rule: "8250: 31250 would run at 28800".
template <typename Run>
bool rates_run(const char* driver, const Termios2& wanted, Run run) {
    for (speed_t speed : {wanted.c_ospeed, wanted.c_ispeed}) {
        const std::uint32_t runs = run(speed);
        if (!rate_within_tolerance(speed, runs)) {
            sys::reason::set(driver);
            sys::reason::append(": ");
            sys::reason::append_number(speed);
            if (runs == 0) {
                sys::reason::append(" has no divisor");
            } else {
                sys::reason::append(" would run at ");
                sys::reason::append_number(runs);
                sys::reason::append(" (more than 2 % off)");
            }
            return false;
        }
    }
    return true;
}

// serial8250: the UART divides its clock by 16 * divisor, and the driver takes the divisor
// as round(baud_base / rate), for rates up to baud_base; TIOCGSERIAL reports baud_base.
// A port with a custom divisor or the magic multiplier (flags) divides otherwise: no rule.
bool uart8250_refuses(int fd, const Termios2& wanted) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || serial.baud_base <= 0) return false;
    constexpr int kOtherDivisors = static_cast<int>(ASYNC_SPD_MASK | ASYNC_MAGIC_MULTIPLIER);
    if ((serial.flags & kOtherDivisors) != 0) return false;
    const auto baud_base = static_cast<std::uint32_t>(serial.baud_base);
    return !rates_run("8250", wanted,
                      [baud_base](std::uint32_t rate) { return uart8250_rate(baud_base, rate); });
}

// amba-pl011: the same fact of the port as for the 8250 (TIOCGSERIAL's baud_base), the
// PL011's own divisor (pl011_rate). A custom divisor (flags) is not the driver's: no rule.
bool pl011_refuses(int fd, const Termios2& wanted) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || serial.baud_base <= 0) return false;
    if ((serial.flags & static_cast<int>(ASYNC_SPD_MASK)) != 0) return false;
    const auto baud_base = static_cast<std::uint32_t>(serial.baud_base);
    return !rates_run("pl011", wanted, [baud_base](std::uint32_t rate) { return pl011_rate(baud_base, rate); });
}

// ftdi_sio: FTDI chips frame 7 or 8 data bits only (the driver reads 5 back and sends 8,
// and keeps the old size for 6); rates come from the divisors of ftdi_rate. The chips
// before the FT232AM/BM (bcdDevice below 0x0200) have a fixed table of rates: no rate rule.
bool ftdi_refuses(const DriverInfo& info, const Termios2& wanted) {
    const tcflag_t size = wanted.c_cflag & CSIZE;
    if (size != CS7 && size != CS8) {
        sys::reason::set(size == CS5 ? "ftdi_sio: 5 data bits would be sent as 8 (FTDI chips frame 7 or 8)"
                                     : "ftdi_sio: 6 data bits are not taken (FTDI chips frame 7 or 8)");
        return true;
    }
    if (info.bcd_device < 0x0200) return false;
    return !rates_run("ftdi_sio", wanted,
                      [&info](std::uint32_t rate) { return ftdi_rate(info.bcd_device, rate); });
}

}  // namespace

DriverInfo identify_driver(dev_t device) {
    DriverInfo info;
    char name[kNameSize];
    if (!driver_name(device, name, sizeof name)) return info;
    // The 8250 family registers as "serial8250" (platform and ISA ports) and as "serial"
    // (its PNP and PCI drivers: the on-board COM ports of a PC).
    if (std::strcmp(name, "serial8250") == 0 || std::strcmp(name, "serial") == 0) {
        info.driver = Driver::Serial8250;
    } else if (std::strcmp(name, "ftdi_sio") == 0) {
        info.driver = Driver::FtdiSio;
        // The tty's device is the adapter's port; two levels up is the USB device.
        info.bcd_device = read_hex_attribute(device, "../../bcdDevice");
    } else if (std::strcmp(name, "uart-pl011") == 0) {
        info.driver = Driver::Pl011;
    }
    return info;
}

bool rate_within_tolerance(std::uint32_t wanted, std::uint32_t run) {
    const double off = static_cast<double>(run) - static_cast<double>(wanted);
    const double allowed = static_cast<double>(wanted) * 0.02;
    return run != 0 && off <= allowed && -off <= allowed;
}

std::uint32_t uart8250_rate(std::uint32_t baud_base, std::uint32_t rate) {
    constexpr std::uint32_t kLargestDivisor = 0xFFFF;  // the divisor latch is 16 bits
    if (rate == 0 || baud_base == 0 || rate > baud_base) return 0;
    const std::uint64_t divisor = (std::uint64_t{baud_base} + rate / 2) / rate;
    if (divisor == 0 || divisor > kLargestDivisor) return 0;
    return static_cast<std::uint32_t>((baud_base + divisor / 2) / divisor);
}

std::uint32_t pl011_rate(std::uint32_t baud_base, std::uint32_t rate) {
    // The PL011 divides its clock by 16 * (IBRD + FBRD / 64): a 16-bit integer part and a
    // 6-bit fraction, which amba-pl011 sets from quot = round(4 * clock / rate) (IBRD =
    // quot >> 6, FBRD = quot & 63; 4 * clock is 64 * baud_base). IBRD 0 is not allowed, nor
    // a fraction on top of IBRD 0xFFFF, and the driver writes a larger IBRD truncated to 16
    // bits (22 baud on a 24 MHz clock would run at 566.9): below about baud_base / 65535 no
    // rate can be set. Above baud_base the driver keeps the old rate and reads the new one
    // back (the ST variant, which can oversample by 8, reaches twice baud_base: refused all
    // the same). In between the fraction keeps every rate within 0.8 % (half a step in 64).
    constexpr std::uint64_t kLargestQuot = std::uint64_t{0xFFFF} << 6;
    if (rate == 0 || baud_base == 0 || rate > baud_base) return 0;
    const std::uint64_t clock64 = std::uint64_t{baud_base} * 64;
    const std::uint64_t quot = (clock64 + rate / 2) / rate;
    if (quot < 64 || quot > kLargestQuot) return 0;
    return static_cast<std::uint32_t>((clock64 + quot / 2) / quot);
}

std::uint32_t ftdi_rate(std::uint16_t bcd_device, std::uint32_t rate) {
    constexpr std::uint32_t kBase = 3'000'000;
    constexpr std::uint32_t kHighSpeedBase = 12'000'000;
    // ftdi_sio uses the 12 MHz base of an H chip from 1200 baud up, the 3 MHz one below.
    if (is_ftdi_h_chip(bcd_device) && rate >= 1200) return ftdi_divided_rate(kHighSpeedBase, rate);
    return ftdi_divided_rate(kBase, rate);
}

bool driver_refuses(const DriverInfo& info, int fd, const Termios2& wanted) {
    switch (info.driver) {
        case Driver::Serial8250:
            return uart8250_refuses(fd, wanted);
        case Driver::FtdiSio:
            return ftdi_refuses(info, wanted);
        case Driver::Pl011:
            return pl011_refuses(fd, wanted);
        case Driver::Other:
            break;
    }
    return false;
}

}  // namespace vakor::posix
