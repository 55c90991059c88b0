// SPDX-License-Identifier: MIT
// RS-485 direction control through the library on each driver: the library's end mapped as
// a serial port with rs485= (COM2 serial:END rs485=...); line_rs485.cpp tests the layer's
// calls beneath it on a descriptor. The driver's own mode where it has one (the PL011),
// read back while open and put back at the close, and the control register's RTS and
// receiver bits around the bytes in QEMU's trace; -1036 with the reason where it has none
// (the 16550, ftdi_sio, cdc-acm, a pty). The library's RTS toggle where RTS can be
// switched: the exchange works, and RTS is back at its receiving level after it.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "line_fixture.hpp"
#include "platform/reason.hpp"
#include "rig.hpp"
#include "sim/replies.hpp"

namespace vakor::line {
namespace {

bool is_root() {
    return geteuid() == 0;
}

// The library's end as a path (a pty's own link when the suite runs on the device's pty).
class MappedRs485 : public LineTest {
protected:
    void SetUp() override {
        LineTest::SetUp();
        if (ends().driver == "rfc2217") GTEST_SKIP() << "a network port: its server switches its own transceiver";
        far().set_responder([](const Bytes& request) {
            return sim::build_reply(sim::ReplySpec{}, sim::parse_request(request));
        });
    }
    std::string lib_path() const { return ends().lib.empty() ? dir_ + "/COM1" : ends().lib; }

    // Opens COM2, mapped to the library's end with the options given: the open's result.
    std::int32_t open_mapped(const std::string& options) {
        const std::string mapping = dir_ + "/rs485.ports";
        std::ofstream(mapping) << "COM2 serial:" << lib_path() << " " << options << "\n";
        setenv("VAKOR_PORTS", mapping.c_str(), 1);
        EXPECT_TRUE(far().set_line(9600, 8, 'N', false));
        const std::int32_t result = Vakor_OpenSerialPort("COM2", 9600, 0, 0, 8);
        if (result > 0) port_ = result;  // closed by the fixture
        return result;
    }
    static std::string reason() {
        char why[sys::reason::kCapacity];
        sys::reason::get(why, sizeof why);
        return why;
    }
    // The kernel mode's case, with the driver's settings as found before the open.
    void check_kernel_mode(int mode, bool peek, const serial_rs485& found);
    std::int32_t pass() const {
        std::int32_t length = 4;
        std::uint8_t reply[VAKOR_REPLY_SIZE];
        return Vakor_PassThroughCmd(port_, &length, "0102", reply);
    }
};

// The driver's RS-485 settings through a descriptor of root's own (root passes the
// library's exclusive open); false when they cannot be read.
bool read_rs485(const std::string& path, serial_rs485* out) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ioctl(fd, TIOCGRS485, out) == 0;
    ::close(fd);
    return ok;
}

bool write_rs485(const std::string& path, serial_rs485 settings) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ioctl(fd, TIOCSRS485, &settings) == 0;
    ::close(fd);
    return ok;
}

// The PL011's control register (0x30) as the trace shows it written: RTS is bit 11, the
// receiver's enable bit 9.
constexpr unsigned kCrRts = 0x800;
constexpr unsigned kCrRxe = 0x200;

struct Pl011Write {
    unsigned addr;
    unsigned value;
};
std::vector<Pl011Write> pl011_writes(const std::vector<std::string>& trace) {
    std::vector<Pl011Write> writes;
    for (const std::string& line : trace) {
        unsigned addr = 0, value = 0;
        if (std::sscanf(line.c_str(), "pl011_write addr 0x%x value 0x%x", &addr, &value) == 2)
            writes.push_back({addr, value});
    }
    return writes;
}

TEST_F(MappedRs485, KernelModeRunsWhereTheDriverHasItAndFailsTheOpenWithTheReasonElsewhere) {
    // 1: the driver has the mode, 0: it has none, -1: either (a driver with no entry).
    const int mode = driver().rs485_mode ? 1 : std::string(driver().name) == "other" ? -1 : 0;
    serial_rs485 found{};
    const bool peek = mode == 1 && is_root() && read_rs485(lib_path(), &found);
    check_kernel_mode(mode, peek, found);
    if (peek && !HasFailure()) {
        // Again with the driver's mode found on, with settings of its own: those come back.
        serial_rs485 own{};
        own.flags = SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND;
        own.delay_rts_before_send = 1;
        own.delay_rts_after_send = 2;
        ASSERT_TRUE(write_rs485(lib_path(), own));
        ASSERT_TRUE(read_rs485(lib_path(), &own));
        check_kernel_mode(mode, peek, own);
        ASSERT_TRUE(write_rs485(lib_path(), found));
    }
}

void MappedRs485::check_kernel_mode(int mode, bool peek, const serial_rs485& found) {
    const std::int32_t result = open_mapped("rs485=kernel rts-on-send=1 delay-before=5 delay-after=10");
    if (mode == 0) {
        EXPECT_EQ(result, VAKOR_E_INVALID_PARAMETER);
        EXPECT_NE(reason().find(lib_path() + ": this driver has no RS-485 mode"), std::string::npos) << reason();
        EXPECT_NE(reason().find("USB RS-485 adapter switches direction itself"), std::string::npos) << reason();
        return;
    }
    if (mode == -1 && result == VAKOR_E_INVALID_PARAMETER) return;  // unknown hardware: either way
    ASSERT_GT(result, 0) << reason();
    serial_rs485 running{};
    if (peek) {
        ASSERT_TRUE(read_rs485(lib_path(), &running));
        EXPECT_EQ(running.flags & (SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND |
                                   SER_RS485_RX_DURING_TX),
                  unsigned{SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND});
        EXPECT_EQ(running.delay_rts_before_send, 5u);
        EXPECT_EQ(running.delay_rts_after_send, 10u);
    }
    const bool oracle = std::string(driver().name) == "pl011" && Rig::instance().available();
    const int mark = oracle ? Rig::instance().mark() : 0;
    EXPECT_EQ(pass(), VAKOR_OK);
    if (oracle) {
        // The request's 8 bytes written to the data register (0x00), the control register
        // (0x30) written before the first with RTS and the receiver off (rts-on-send=1:
        // amba-pl011 clears its RTS bit while sending), and after the last with both on.
        const std::vector<Pl011Write> writes = pl011_writes(Rig::instance().trace_since(mark));
        std::size_t first = writes.size(), last = writes.size();
        for (std::size_t i = 0; i < writes.size(); ++i) {
            if (writes[i].addr != 0) continue;
            if (first == writes.size()) first = i;
            last = i;
        }
        ASSERT_LT(first, writes.size()) << "no data byte in the trace";
        std::size_t bytes = 0;
        for (std::size_t i = first; i <= last; ++i) bytes += writes[i].addr == 0 ? 1 : 0;
        EXPECT_EQ(bytes, 8u);
        int before = -1, after = -1;
        for (std::size_t i = 0; i < first; ++i)
            if (writes[i].addr == 0x30) before = static_cast<int>(writes[i].value);
        for (std::size_t i = last + 1; i < writes.size() && after < 0; ++i)
            if (writes[i].addr == 0x30) after = static_cast<int>(writes[i].value);
        ASSERT_GE(before, 0) << "no control register write before the first byte";
        ASSERT_GE(after, 0) << "no control register write after the last byte";
        EXPECT_EQ(static_cast<unsigned>(before) & (kCrRts | kCrRxe), 0u) << std::hex << before;
        EXPECT_EQ(static_cast<unsigned>(after) & (kCrRts | kCrRxe), kCrRts | kCrRxe) << std::hex << after;
    }
    close();
    if (peek) {
        serial_rs485 back{};
        ASSERT_TRUE(read_rs485(lib_path(), &back));
        // Put back as the open found it. A mode found off comes back off: the serial core
        // (6.1) clears the rest of a mode set off (found 0x2 = RTS_ON_SEND alone reads 0).
        if ((found.flags & SER_RS485_ENABLED) == 0) {
            EXPECT_EQ(back.flags & SER_RS485_ENABLED, 0u) << "found " << found.flags << ", back " << back.flags;
        } else {
            EXPECT_EQ(back.flags, found.flags);
            EXPECT_EQ(back.delay_rts_before_send, found.delay_rts_before_send);
            EXPECT_EQ(back.delay_rts_after_send, found.delay_rts_after_send);
        }
    }
}

// The toggle on a driver whose RTS the library can switch: the exchange works, within a
// bound even where the driver never reports its transmitter empty (QEMU's FTDI), and RTS
// is at its receiving level (clear, for rts-on-send=1) before and after it.
TEST_F(MappedRs485, TheToggleLeavesRtsAtItsReceivingLevelAroundEachTransmit) {
    // Root's look at RTS through a descriptor opened before the library's: every
    // non-blocking open of a tty raises RTS (tty_port_block_til_ready), so a look opened
    // later would show its own open.
    const int look = is_root() && driver().rts_switchable
                         ? ::open(lib_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)
                         : -1;
    const auto rts = [look]() {
        int bits = 0;
        return ioctl(look, TIOCMGET, &bits) != 0 ? -1 : (bits & TIOCM_RTS) != 0 ? 1 : 0;
    };
    const std::int32_t result = open_mapped("rs485=toggle delay-before=5 delay-after=10");
    if (!driver().rts_switchable) {
        EXPECT_EQ(result, VAKOR_E_INVALID_PARAMETER);
        EXPECT_NE(reason().find("has no RTS line that the library can switch"), std::string::npos) << reason();
        return;
    }
    EXPECT_GT(result, 0) << reason();
    if (result > 0) {
        if (look >= 0) {
            EXPECT_EQ(rts(), 0) << "RTS at its receiving level after the open";
        }
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            EXPECT_EQ(pass(), VAKOR_OK);
            EXPECT_LT(ms_since(start), 1000.0) << "the transmitter-empty wait has its bound";
            if (look >= 0) {
                EXPECT_EQ(rts(), 0) << "RTS back after the transmit";
            }
        }
    }
    if (look >= 0) ::close(look);
}

// A 16550 register access in QEMU's trace (serial_write / serial_read): which register,
// the value, and whether it was a write.
struct UartAccess {
    bool write;
    unsigned addr;
    unsigned value;
};
std::vector<UartAccess> uart_accesses(const std::vector<std::string>& trace) {
    std::vector<UartAccess> accesses;
    for (const std::string& line : trace) {
        unsigned addr = 0, value = 0;
        if (std::sscanf(line.c_str(), "serial_write write addr 0x%x val 0x%x", &addr, &value) == 2) {
            accesses.push_back({true, addr, value});
        } else if (std::sscanf(line.c_str(), "serial_read read addr 0x%x val 0x%x", &addr, &value) == 2) {
            accesses.push_back({false, addr, value});
        }
    }
    return accesses;
}

// The toggle on the 16550 in QEMU's register trace, in order: RTS up (MCR, register 4, bit
// 1), the request's bytes (THR, register 0), the transmitter seen empty (LSR, register 5,
// TEMT bit 6), RTS down. The lines do not say which UART: only the library's end changes
// its MCR meanwhile, and the request's bytes are the library's.
TEST_F(MappedRs485, TheTogglesRtsFramesTheBytesInThe16550sTrace) {
    if (std::string(driver().name) != "8250" || !Rig::instance().available() || !is_root())
        GTEST_SKIP() << "the 16550's register trace: the x86 machine's 8250, the root run";
    ASSERT_GT(open_mapped("rs485=toggle delay-after=2"), 0) << reason();
    ASSERT_TRUE(Rig::instance().events("serial_write", true));
    ASSERT_TRUE(Rig::instance().events("serial_read", true));
    const int mark = Rig::instance().mark();
    EXPECT_EQ(pass(), VAKOR_OK);
    const std::vector<std::string> trace = Rig::instance().trace_since(mark);
    EXPECT_TRUE(Rig::instance().events("serial_write", false));
    EXPECT_TRUE(Rig::instance().events("serial_read", false));

    constexpr unsigned kThr = 0, kMcr = 4, kLsr = 5, kMcrRts = 0x02, kLsrTemt = 0x40;
    const std::vector<unsigned> request = {0x01, 0x08, 0x00, 0x10, 0x01, 0x02, 0x1a, 0xe5};
    const std::vector<UartAccess> accesses = uart_accesses(trace);
    std::size_t at = 0;
    const auto find = [&](auto&& is_it) {
        while (at < accesses.size() && !is_it(accesses[at])) ++at;
        return at < accesses.size();
    };
    ASSERT_TRUE(find([&](const UartAccess& a) { return a.write && a.addr == kMcr && (a.value & kMcrRts) != 0; }))
        << "RTS up";
    const std::size_t up = at;
    for (const unsigned byte : request) {
        ASSERT_TRUE(find([&](const UartAccess& a) { return a.write && a.addr == kThr && a.value == byte; }))
            << "request byte 0x" << std::hex << byte << " after RTS up";
        ++at;
    }
    const std::size_t last_byte = at - 1;
    for (std::size_t i = up; i < last_byte; ++i) {
        EXPECT_FALSE(accesses[i].write && accesses[i].addr == kMcr && (accesses[i].value & kMcrRts) == 0)
            << "RTS down before the request's last byte";
    }
    ASSERT_TRUE(find([&](const UartAccess& a) { return !a.write && a.addr == kLsr && (a.value & kLsrTemt) != 0; }))
        << "no transmitter-empty read after the last byte";
    ASSERT_TRUE(find([&](const UartAccess& a) { return a.write && a.addr == kMcr && (a.value & kMcrRts) == 0; }))
        << "RTS down after the transmitter was empty";
    std::printf("the toggle in the 16550's trace: RTS up at access %zu, request bytes to %zu, RTS down at %zu\n", up,
                last_byte, at);
}

}  // namespace
}  // namespace vakor::line
