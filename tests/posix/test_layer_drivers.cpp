// SPDX-License-Identifier: MIT
// The driver rules' arithmetic: the rate an 8250 UART, a PL011 and an FTDI chip really run
// for a requested rate, and whether that is within a UART's tolerance. The same rules on the
// real drivers are in tests/line.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/posix/drivers.hpp"

namespace vakor::posix {
namespace {

struct RateCase {
    std::uint32_t asked;
    std::uint32_t run;  // 0: the divisor cannot be set for it
};

TEST(DriverRules, Uart8250RunsBaudBaseOverTheRoundedDivisor) {
    // baud_base 115200, as a PC's on-board 16550A.
    const RateCase cases[] = {
        {115200, 115200}, {57600, 57600}, {9600, 9600}, {50, 50}, {31250, 28800}, {12345, 12800},
        {100000, 115200}, {230400, 0},    {115201, 0},  {1, 0},   {0, 0}};
    for (const RateCase& c : cases) {
        EXPECT_EQ(uart8250_rate(115200, c.asked), c.run) << c.asked;
    }
    // A faster clock takes the rates its divisors give.
    EXPECT_EQ(uart8250_rate(921600, 230400), 230400u);
    EXPECT_EQ(uart8250_rate(921600, 250000), 230400u);
}

TEST(DriverRules, Pl011RunsFourTimesItsClockOverTheRoundedQuot) {
    // baud_base 1500000: the 24 MHz clock of QEMU's virt board (quot = round(96e6 / rate)).
    const RateCase virt[] = {
        {1500000, 1500000}, {1500001, 0},      {1000000, 1000000}, {921600, 923077}, {250000, 250000},
        {230400, 230216},   {115200, 115246},  {100000, 100000},   {57600, 57588},   {31250, 31250},
        {12345, 12346},     {9600, 9600},      {50, 50},           {23, 23},         {22, 0},
        {10, 0},            {3000000, 0},      {0, 0}};
    for (const RateCase& c : virt) {
        EXPECT_EQ(pl011_rate(1500000, c.asked), c.run) << c.asked;
    }
    // A Raspberry Pi's PL011 at 48 MHz (baud_base 3000000) reaches 3M; its slowest rate is
    // about 46 baud. A 3 MHz clock (baud_base 187500) still holds 115200 within 0.2 %.
    const RateCase pi[] = {{3000000, 3000000}, {2000000, 2000000}, {46, 46}, {45, 0}};
    for (const RateCase& c : pi) {
        EXPECT_EQ(pl011_rate(3000000, c.asked), c.run) << c.asked;
    }
    EXPECT_EQ(pl011_rate(187500, 115200), 115385u);
    EXPECT_EQ(pl011_rate(0, 9600), 0u);
    // The fraction keeps every rate up to baud_base within tolerance: only the range refuses.
    for (std::uint32_t rate = 23; rate <= 1500000; rate += rate / 7 + 1) {
        EXPECT_TRUE(rate_within_tolerance(rate, pl011_rate(1500000, rate))) << rate;
    }
}

TEST(DriverRules, FtdiRunsItsBaseOverADivisorInEighths) {
    const RateCase bm_chip[] = {{3000000, 3000000}, {2000000, 2000000}, {2500000, 0},   {1500000, 1500000},
                                {3000001, 0},       {115200, 115385},   {31250, 31250}, {12345, 12346},
                                {184, 184},         {183, 0},           {50, 0}};
    for (const RateCase& c : bm_chip) {
        EXPECT_EQ(ftdi_rate(0x0400, c.asked), c.run) << c.asked;
    }
    // An H chip (FT232H) reaches 12 Mbaud from its 12 MHz base, and below 1200 baud uses
    // the 3 MHz one.
    const RateCase h_chip[] = {{12000000, 12000000}, {8000000, 8000000}, {10000000, 0}, {6000000, 6000000},
                               {2500000, 2526316},   {1200, 1200},       {300, 300},    {183, 0}};
    for (const RateCase& c : h_chip) {
        EXPECT_EQ(ftdi_rate(0x0900, c.asked), c.run) << c.asked;
    }
}

TEST(DriverRules, ToleranceIsTwoPercentEitherWay) {
    EXPECT_TRUE(rate_within_tolerance(115200, 115385));
    EXPECT_TRUE(rate_within_tolerance(10000, 10200));
    EXPECT_TRUE(rate_within_tolerance(10000, 9800));
    EXPECT_FALSE(rate_within_tolerance(10000, 10201));
    EXPECT_FALSE(rate_within_tolerance(10000, 9799));
    EXPECT_FALSE(rate_within_tolerance(31250, 28800));
    EXPECT_FALSE(rate_within_tolerance(9600, 0));
}

}  // namespace
}  // namespace vakor::posix
