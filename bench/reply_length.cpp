// SPDX-License-Identifier: MIT
// Replies at wire speed on a pseudo-terminal, through a mapped serial port (`COM3
// serial:PATH reply=length`), against the floors measured in the same run:
//   11a/11b the pass-through round trip with reply=length, alternating call by call with
//           a bare C loop on a second pty of the same kind that writes the same request
//           and reads the reply until it holds as many bytes as its length field says;
//   11c-11e exchanges per second on 1, 8 and 64 ports, each on a thread of its own with
//           its own device, with reply=length against the same number of unmapped ports
//           (the 50 ms quiet gap);
//   12a/12b the gap sweep of row 2 on a mapped serial port without options: a mapped port
//           that does not opt in keeps the 50 ms gap to the millisecond.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "VakorDLL.h"
#include "common.hpp"

using namespace vakor::bench;
namespace sim = vakor::sim;
using namespace std::chrono_literals;

namespace {

constexpr char kCommand[] = "0102";
constexpr std::size_t kReplySize = 9;

void write_mapping(const std::string& dir, const std::string& text) {
    const std::string path = dir + "/VakorDLL.ports";
    std::ofstream(path) << text;
    setenv("VAKOR_PORTS", path.c_str(), 1);
}

// The floor: writes the request, then reads with ppoll until the bytes read hold as many as
// the reply's length field (bytes 1 and 2) says. Returns the bytes read.
std::size_t bare_exchange_by_length(int fd, const Bytes& request, std::uint8_t* reply, std::size_t capacity) {
    if (!write_all(fd, request.data(), request.size())) return 0;
    std::size_t got = 0;
    while (got < capacity) {
        if (got >= 3 && got >= static_cast<std::size_t>(reply[1] | reply[2] << 8)) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::ppoll(&p, 1, nullptr, nullptr);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (p.revents & POLLIN) == 0) break;
        const ssize_t n = ::read(fd, reply + got, capacity - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EAGAIN) {
            break;
        }
    }
    return got;
}

void round_trip(const PortDir& dir, int calls) {
    auto library_device = echo_device(dir.path(), "COM1");
    auto floor_device = echo_device(dir.path(), "COM2");
    write_mapping(dir.path(), "COM3 serial:" + dir.path() + "/COM1 reply=length\n");
    const std::int32_t port = Vakor_OpenSerialPort("COM3", 115200, 0, 0, 8);
    const int bare = open_bare(dir.path() + "/COM2");
    if (port <= 0 || bare < 0) throw std::runtime_error("cannot open the round-trip ports");
    const Bytes request = request_for(kCommand);
    std::vector<double> library_ms, floor_ms;
    int failures = 0;
    std::uint8_t bare_reply[VAKOR_REPLY_SIZE];
    for (int i = 0; i < 3 + calls; ++i) {
        auto t0 = Clock::now();
        const bool library_ok = pass_once(port) == 0;
        const double lib = ms_between(t0, Clock::now());
        t0 = Clock::now();
        const bool floor_ok =
            bare_exchange_by_length(bare, request, bare_reply, sizeof bare_reply) == kReplySize;
        const double flo = ms_between(t0, Clock::now());
        if (i < 3) continue;  // warm-up
        library_ms.push_back(lib);
        floor_ms.push_back(flo);
        failures += !library_ok + !floor_ok;
    }
    ::close(bare);
    Vakor_CloseSerialPort(port);
    const Stats l = stats_of(library_ms), f = stats_of(floor_ms);
    print_row("11a",
              "reply=length pass-through round trip on a pty, median of " + std::to_string(calls) + " (" +
                  std::to_string(failures) + " failed)",
              fixed(l.median, 3) + " ms", fixed(f.median, 3) + " ms (bare loop, by length)",
              fixed(f.median > 0 ? l.median / f.median : 0, 3),
              "<= floor + 0.1 ms (" + signed_ms(l.median - f.median, 3) + ")",
              verdict(failures == 0 && l.median - f.median <= 0.1));
    print_row("11b", "reply=length pass-through round trip on a pty, p95 of " + std::to_string(calls),
              fixed(l.p95, 3) + " ms", fixed(f.p95, 3) + " ms (bare loop, by length)",
              fixed(f.p95 > 0 ? l.p95 / f.p95 : 0, 3), "(reported; " + signed_ms(l.p95 - f.p95, 3) + ")",
              "-");
    std::printf(
        "# reply=length round trip on a pty (%d calls each, alternating): library min %.3f median %.3f p95 "
        "%.3f max %.3f ms; bare loop by length min %.3f median %.3f p95 %.3f max %.3f ms\n",
        calls, l.min, l.median, l.p95, l.max, f.min, f.median, f.p95, f.max);
}

void scale(const PortDir& dir, std::chrono::milliseconds length) {
    constexpr int kPorts = 64;
    // COM1..COM64 unmapped, each its own device; COM129..COM192 mapped with reply=length to
    // devices of their own (COM65..COM128 as the links name them).
    std::vector<std::unique_ptr<sim::Device>> devices;
    std::string mapping;
    for (int i = 0; i < 2 * kPorts; ++i)
        devices.push_back(echo_device(dir.path(), "COM" + std::to_string(1 + i)));
    for (int i = 0; i < kPorts; ++i) {
        mapping += "COM" + std::to_string(129 + i) + " serial:" + dir.path() + "/COM" +
                   std::to_string(65 + i) + " reply=length\n";
    }
    write_mapping(dir.path(), mapping);
    std::vector<std::int32_t> gap_ports, length_ports;
    for (int i = 0; i < kPorts; ++i) {
        gap_ports.push_back(Vakor_OpenSerialPort(("COM" + std::to_string(1 + i)).c_str(), 115200, 0, 0, 8));
        length_ports.push_back(
            Vakor_OpenSerialPort(("COM" + std::to_string(129 + i)).c_str(), 115200, 0, 0, 8));
        if (gap_ports.back() <= 0 || length_ports.back() <= 0)
            throw std::runtime_error("cannot open the ports");
    }
    const char* const keys[] = {"11c", "11d", "11e"};
    int row = 0;
    for (const int ports : {1, 8, 64}) {
        const auto count = static_cast<std::size_t>(ports);
        int gap_failures = 0, length_failures = 0;
        const double gap_rate =
            exchanges_per_second({gap_ports.begin(), gap_ports.begin() + ports}, length, &gap_failures);
        const double length_rate =
            exchanges_per_second({length_ports.begin(), length_ports.begin() + static_cast<long>(count)},
                                 length, &length_failures);
        const double ratio = gap_rate > 0 ? length_rate / gap_rate : 0;
        print_row(
            keys[row++],
            "exchanges/s on a pty, " + std::to_string(ports) + (ports == 1 ? " port" : " ports") +
                ", reply=length vs unmapped (" + std::to_string(gap_failures + length_failures) + " failed)",
            fixed(length_rate, 1) + "/s", fixed(gap_rate, 1) + "/s (unmapped, 50 ms gap)",
            fixed(ratio, 1) + "x", ">= 50x", verdict(gap_failures + length_failures == 0 && ratio >= 50.0));
    }
    for (const std::int32_t port : gap_ports) Vakor_CloseSerialPort(port);
    for (const std::int32_t port : length_ports) Vakor_CloseSerialPort(port);
}

// Row 2's sweep on a mapped serial port without options.
void gap_sweep(const PortDir& dir, int repeats) {
    constexpr std::uint32_t kFirst = 40, kLast = 60;
    sim::Device device(dir.path(), "COM200");
    write_mapping(dir.path(), "COM4 serial:" + dir.path() + "/COM200\n");
    const std::int32_t port = Vakor_OpenSerialPort("COM4", 115200, 0, 0, 8);
    if (port <= 0) throw std::runtime_error("cannot open the mapped port of the gap sweep");
    Vakor_SetSerialPortPara(port, "Timeout", "1000");
    GapSweep sweep = sweep_gaps(device, port, kFirst, kLast, repeats, false);
    Vakor_CloseSerialPort(port);
    const std::uint32_t longest_kept = sweep.longest_kept, shortest_split = sweep.shortest_split;
    const int failures = sweep.failures;
    std::ostringstream line;
    for (std::uint32_t p = kFirst; p <= kLast; ++p)
        line << ' ' << p << ':' << sweep.splits[p] << '/' << sweep.runs[p];
    std::printf("# gap sweep on a mapped serial port without options, splits per pause (%d trials each):%s\n",
                repeats, line.str().c_str());
    const std::string failed = " (" + std::to_string(failures) + " failed)";
    print_row("12a", "gap sweep 40..60 ms on a mapped port without options: longest pause kept" + failed,
              std::to_string(longest_kept) + " ms", "50 ms (interval)", fixed(longest_kept / 50.0, 3),
              "50 +- 1 ms", verdict(failures == 0 && longest_kept >= 49 && longest_kept <= 51));
    print_row("12b",
              "gap sweep 40..60 ms on a mapped port without options: shortest pause that splits" + failed,
              shortest_split ? std::to_string(shortest_split) + " ms" : "none", "50 ms (interval)",
              fixed(shortest_split / 50.0, 3), "50 +- 1 ms",
              verdict(failures == 0 && shortest_split >= 49 && shortest_split <= 51));
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    try {
        PortDir dir;
        round_trip(dir, options.quick ? 20 : 200);
        scale(dir, std::chrono::milliseconds(options.quick ? 300 : 3000));
        gap_sweep(dir, options.quick ? 1 : 10);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_reply_length: %s\n", e.what());
        unsetenv("VAKOR_PORTS");
        return 1;
    }
    unsetenv("VAKOR_PORTS");
    return 0;
}
