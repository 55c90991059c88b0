// SPDX-License-Identifier: MIT
// The line suite's fixture: the same library tests on any pair of connected ends.
//
// Where the ends are comes from the environment, so that one program runs on a pty pair
// on the host, on each driver in the virtual machine (tests/line/run-guest), and on real
// hardware (two adapters and a null-modem cable):
//   VAKOR_LINE_DRIVER   which driver's table of expected outcomes applies (drivers.cpp);
//                       "pty" when unset
//   VAKOR_LINE_LIB      the library's end, a device path (opened as COM1 through a
//                       VAKOR_COM_DIR of the fixture's own); unset: a pty of the device's
//   VAKOR_LINE_FAR      the device's end: a terminal path, or a socket (unix:PATH,
//                       tcp:HOST:PORT) that carries the line's bytes
//   VAKOR_LINE_CONTROL  the virtual machine's control port (rig.hpp); unset elsewhere
// With VAKOR_LINE_DRIVER=rfc2217 the library's end is a network port instead: COM1 mapped
// (VAKOR_PORTS) to ser2net's RFC 2217 accepter on 127.0.0.1, whose serial end is the
// device's pty (tests/net/README.md: the ser2net fixture).
// The device at the far end is the simulator's (tools/sim), in this process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "VakorDLL.h"
#include "drivers.hpp"
#include "sim/device.hpp"

namespace vakor::nettest {
class Ser2net;
}

namespace vakor::line {

using Clock = std::chrono::steady_clock;
using sim::Bytes;
using sim::Chunk;
using namespace std::chrono_literals;

double ms_since(Clock::time_point start);

// The ends this run tests, from the environment.
struct Ends {
    std::string driver;  // "pty" when VAKOR_LINE_DRIVER is unset
    std::string lib;     // "" for a pty of the device's own
    std::string far;
};
const Ends& ends();

// True when the device node exists.
bool exists(const std::string& path);
// Waits until path can be opened by this user (present) or no longer exists (!present);
// true when it did within the time (a node comes back a moment before mdev gives it its
// group and mode).
bool wait_for_node(const std::string& path, bool present, std::chrono::milliseconds timeout);

// A line setting as the library names it: the rate and a frame such as 8N1 or 5N1.5.
struct Line {
    std::uint32_t baud = 9600;
    const char* frame = "8N1";
};

class LineTest : public ::testing::Test {
protected:
    LineTest();
    ~LineTest() override;  // where the server's type is complete
    void SetUp() override;
    void TearDown() override;

    // Makes COM1 a mapped port with these mapping options (reply=length, gap=MS): a
    // `serial:` line to the same end, or the network line with the options added.
    void map_with_options(const std::string& options);
    // Opens COM1 with the line given, the far end set to the same line first (a real
    // null-modem pair needs both ends alike; a socket or pty carries bytes only). Fails
    // the test when the open does not return a handle.
    void open(Line line);
    // The library's open itself, for tests of what it refuses: the result as returned.
    std::int32_t open_result(Line line);
    void close();

    void set_timeout(std::uint32_t ms);
    // Transmits everything, checks that the call returned the whole count.
    void transmit(const Bytes& bytes);
    // Receives until `count` bytes have come (several receives if the far end pauses) or
    // the deadline passes; returns what came.
    Bytes receive(std::size_t count, std::chrono::milliseconds deadline);

    sim::Device& far() { return *far_; }
    std::int32_t port() const { return port_; }
    const Driver& driver() const { return *driver_; }

    std::string dir_;
    std::unique_ptr<sim::Device> far_;
    std::unique_ptr<nettest::Ser2net> server_;  // the rfc2217 pair's server
    std::int32_t port_ = 0;
    const Driver* driver_ = nullptr;
    int descriptors_before_ = 0;
};

}  // namespace vakor::line
