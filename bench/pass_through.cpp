// SPDX-License-Identifier: MIT
// Pass-through round trip, its CPU cost, the CPU of an idle receive, and wire time.
//
// Round trip: Vakor_PassThroughCmd against a device that answers at once, alternating call
// by call with the floor, a bare ppoll loop on a second pty of the same kind that writes
// the same request and reads until the line has been quiet for 50 ms. CPU is the calling
// thread's (RUSAGE_THREAD): the device threads are not counted. Wire time: the device
// paces its reply at the line's rate and waits the request's wire time before answering
// (a pty moves the request at once), so that a pass-through cannot end before
// request bits + reply bits + the 50 ms gap.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "VakorDLL.h"
#include "common.hpp"
#include "sim/line.hpp"

using namespace vakor::bench;
namespace sim = vakor::sim;

namespace {

constexpr char kCommand[] = "0102";

// Ends the run through main, so that the devices and the port directory are cleaned up.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw std::runtime_error(text);
}
constexpr std::int32_t kCommandLength = 4;

struct RoundTrips {
    std::vector<double> library_ms, floor_ms, library_cpu_us, floor_cpu_us;
    int failures = 0;
};

RoundTrips measure_round_trips(const std::string& dir, int calls) {
    RoundTrips out;
    auto library_device = echo_device(dir, "COM1");
    auto floor_device = echo_device(dir, "COM2");
    const std::int32_t port = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
    const int bare = open_bare(dir + "/COM2");
    if (port <= 0 || bare < 0) {
        fail("cannot open the ports (%d, %d)", port, bare);
    }
    const Bytes request = request_for(kCommand);
    const std::size_t reply_size = request.size() + 1;  // the echo adds the status byte
    std::uint8_t reply[VAKOR_REPLY_SIZE];
    std::uint8_t bare_reply[VAKOR_REPLY_SIZE];

    const int warm_up = 3;
    for (int i = 0; i < warm_up + calls; ++i) {
        std::int32_t length = kCommandLength;
        double cpu0 = thread_cpu_us();
        auto t0 = Clock::now();
        const std::int32_t r = Vakor_PassThroughCmd(port, &length, kCommand, reply);
        auto t1 = Clock::now();
        double cpu1 = thread_cpu_us();
        const bool library_ok = r == 0 && length == static_cast<std::int32_t>(reply_size);
        if (i >= warm_up) {
            out.library_ms.push_back(ms_between(t0, t1));
            out.library_cpu_us.push_back(cpu1 - cpu0);
            if (!library_ok) ++out.failures;
        }

        cpu0 = thread_cpu_us();
        t0 = Clock::now();
        const std::size_t got =
            bare_exchange(bare, request.data(), request.size(), bare_reply, sizeof bare_reply);
        t1 = Clock::now();
        cpu1 = thread_cpu_us();
        if (i >= warm_up) {
            out.floor_ms.push_back(ms_between(t0, t1));
            out.floor_cpu_us.push_back(cpu1 - cpu0);
            if (got != reply_size) ++out.failures;
        }
    }
    ::close(bare);
    Vakor_CloseSerialPort(port);
    return out;
}

struct Idle {
    double first_cpu_us = 0;  // the process's first receive that times out (cold code path)
    double library_cpu_us = 0, library_ms = 0, floor_cpu_us = 0, floor_ms = 0;
    std::int32_t result = 0;
};

// A receive that waits for the whole receive timeout with nothing arriving, beside a bare
// ppoll of the same length on the same kind of pty.
Idle measure_idle(const std::string& dir, int wait_ms) {
    Idle out;
    sim::Device library_device(dir, "COM3");  // silent: no responder, nothing queued
    sim::Device floor_device(dir, "COM4");
    const std::int32_t port = Vakor_OpenSerialPort("COM3", 115200, 0, 0, 8);
    const int bare = open_bare(dir + "/COM4");
    if (port <= 0 || bare < 0) {
        fail("cannot open the idle ports");
    }
    const std::string timeout = std::to_string(wait_ms);
    Vakor_SetSerialPortPara(port, "Timeout", timeout.c_str());
    std::uint8_t buffer[VAKOR_REPLY_SIZE];

    double cpu0 = thread_cpu_us();
    out.result = Vakor_Receive(port, buffer, sizeof buffer);
    out.first_cpu_us = thread_cpu_us() - cpu0;

    cpu0 = thread_cpu_us();
    auto t0 = Clock::now();
    const std::int32_t again = Vakor_Receive(port, buffer, sizeof buffer);
    auto t1 = Clock::now();
    out.library_cpu_us = thread_cpu_us() - cpu0;
    out.library_ms = ms_between(t0, t1);
    if (again != out.result) out.result = again;

    cpu0 = thread_cpu_us();
    t0 = Clock::now();
    bare_exchange(bare, nullptr, 0, buffer, sizeof buffer, wait_ms);
    t1 = Clock::now();
    out.floor_cpu_us = thread_cpu_us() - cpu0;
    out.floor_ms = ms_between(t0, t1);

    Vakor_SetSerialPortPara(port, "Timeout", "2500");
    ::close(bare);
    Vakor_CloseSerialPort(port);
    return out;
}

// The paced device: before answering, waits the request's wire time, as a real line would
// have delivered its last stop bit only then.
struct WireTime {
    std::vector<double> ms;
    double floor_ms = 0;
    std::uint32_t device_baud = 0;
    int failures = 0;
};

void sleep_ns(std::uint64_t ns) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec += static_cast<long>(ns % 1'000'000'000);
    if (until.tv_nsec >= 1'000'000'000) {
        until.tv_nsec -= 1'000'000'000;
        ++until.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
}

WireTime measure_wire_time(const std::string& dir, std::uint32_t baud, int calls) {
    WireTime out;
    const std::string name = "COM" + std::to_string(10 + (baud % 7));
    sim::Device device(dir, name);
    device.set_pace(true);
    sim::Device* self = &device;
    device.set_responder([self](const Bytes& request) {
        const std::uint64_t char_ns = sim::char_time_ns(sim::read_line_rate(self->master_fd()), 8, false);
        sleep_ns(char_ns * request.size());
        return echo_reply(request);
    });
    const std::int32_t port = Vakor_OpenSerialPort(name.c_str(), baud, 0, 0, 8);
    if (port <= 0) {
        fail("cannot open %s at %u", name.c_str(), baud);
    }
    out.device_baud = sim::read_line_rate(device.master_fd()).baud;
    const char* command = "0102030405060708";
    const auto command_length = static_cast<std::int32_t>(std::strlen(command));
    const std::size_t request_size = request_for(command).size();
    const std::size_t reply_size = request_size + 1;
    // 10 bits a character: start bit, 8 data bits, stop bit.
    out.floor_ms = static_cast<double>((request_size + reply_size) * 10) * 1000.0 / baud + 50.0;

    std::uint8_t reply[VAKOR_REPLY_SIZE];
    for (int i = 0; i < 1 + calls; ++i) {
        std::int32_t length = command_length;
        const auto t0 = Clock::now();
        const std::int32_t r = Vakor_PassThroughCmd(port, &length, command, reply);
        const auto t1 = Clock::now();
        if (i == 0) continue;  // warm-up
        out.ms.push_back(ms_between(t0, t1));
        if (r != 0 || length != static_cast<std::int32_t>(reply_size)) ++out.failures;
    }
    Vakor_CloseSerialPort(port);
    return out;
}

// What one sleep in ppoll costs the sleeping thread on this machine: the part of every
// figure above that no code of ours can remove.
double ppoll_sleep_cpu_us(int sleeps) {
    const double cpu0 = thread_cpu_us();
    for (int i = 0; i < sleeps; ++i) {
        const timespec ts{0, 50'000'000};
        ::ppoll(nullptr, 0, &ts, nullptr);
    }
    return (thread_cpu_us() - cpu0) / sleeps;
}

}  // namespace

int run(const Options& options);

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pass_through: %s\n", e.what());
        return 1;
    }
}

int run(const Options& options) {
    const int calls = options.quick ? 20 : 200;
    const int idle_ms = options.quick ? 500 : 2500;
    const int wire_calls = options.quick ? 3 : 20;
    int failures = 0;

    PortDir dir;

    const RoundTrips rt = measure_round_trips(dir.path(), calls);
    failures += rt.failures;
    const Stats lib = stats_of(rt.library_ms);
    const Stats flo = stats_of(rt.floor_ms);
    std::printf(
        "# round trip (%d calls each, alternating): library min %.3f median %.3f p95 %.3f max %.3f ms;"
        " bare loop min %.3f median %.3f p95 %.3f max %.3f ms; failures %d\n",
        calls, lib.min, lib.median, lib.p95, lib.max, flo.min, flo.median, flo.p95, flo.max, rt.failures);
    print_row("1a", "pass-through round trip, median of " + std::to_string(calls),
              fixed(lib.median, 3) + " ms", fixed(flo.median, 3) + " ms (bare ppoll)",
              fixed(lib.median / flo.median, 4),
              "<= floor + 0.5 ms (" + signed_ms(lib.median - flo.median, 3) + ")",
              verdict(lib.median - flo.median <= 0.5));
    print_row("1b", "pass-through round trip, p95 of " + std::to_string(calls), fixed(lib.p95, 3) + " ms",
              fixed(flo.p95, 3) + " ms (bare ppoll)", fixed(lib.p95 / flo.p95, 4),
              "(reported; " + signed_ms(lib.p95 - flo.p95, 3) + ")", "-");

    const int sleeps = options.quick ? 5 : 20;
    std::printf("# one 50 ms sleep in ppoll costs %.1f us of thread CPU on this machine (mean of %d)\n",
                ppoll_sleep_cpu_us(sleeps), sleeps);
    const Stats lib_cpu = stats_of(rt.library_cpu_us);
    const Stats flo_cpu = stats_of(rt.floor_cpu_us);
    print_row("3a", "CPU per pass-through, mean of " + std::to_string(calls), fixed(lib_cpu.mean, 1) + " us",
              fixed(flo_cpu.mean, 1) + " us (bare ppoll)", fixed(lib_cpu.mean / flo_cpu.mean, 2), "< 50 us",
              verdict(lib_cpu.mean < 50.0));

    const Idle idle = measure_idle(dir.path(), idle_ms);
    if (idle.result != VAKOR_E_TIMEOUT) {
        std::printf("# idle receive returned %d, expected %d\n", idle.result, VAKOR_E_TIMEOUT);
        ++failures;
    }
    std::printf(
        "# idle receive: library %.1f ms, bare ppoll %.1f ms of waiting; the process's first receive that"
        " times out cost %.0f us (cold code path), the figure is the second\n",
        idle.library_ms, idle.floor_ms, idle.first_cpu_us);
    print_row("3b", "CPU of a " + std::to_string(idle_ms) + " ms idle receive",
              fixed(idle.library_cpu_us, 0) + " us", fixed(idle.floor_cpu_us, 0) + " us (bare ppoll)",
              idle.floor_cpu_us > 0 ? fixed(idle.library_cpu_us / idle.floor_cpu_us, 2) : "-", "< 1000 us",
              verdict(idle.library_cpu_us < 1000.0));

    const char* keys[] = {"6a", "6b"};
    const std::uint32_t bauds[] = {9600, 115200};
    for (int i = 0; i < 2; ++i) {
        const WireTime wt = measure_wire_time(dir.path(), bauds[i], wire_calls);
        failures += wt.failures;
        const Stats s = stats_of(wt.ms);
        std::printf(
            "# wire time at %u baud (device saw %u): %d calls, min %.3f median %.3f max %.3f ms, floor %.3f "
            "ms\n",
            bauds[i], wt.device_baud, wire_calls, s.min, s.median, s.max, wt.floor_ms);
        if (wt.device_baud != bauds[i]) ++failures;
        print_row(
            keys[i],
            "wire time at " + std::to_string(bauds[i]) + " baud, median of " + std::to_string(wire_calls),
            fixed(s.median, 3) + " ms", fixed(wt.floor_ms, 3) + " ms (computed)",
            fixed(s.median / wt.floor_ms, 4),
            "<= floor + 2 ms (" + signed_ms(s.median - wt.floor_ms, 3) + ")",
            verdict(s.median - wt.floor_ms <= 2.0));
    }

    // The distribution, for the picture: both sets sorted, against their cumulative share.
    std::vector<double> a = rt.library_ms, b = rt.floor_ms;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::ostringstream data;
    data << "# share library_ms floor_ms\n";
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        data << static_cast<double>(i + 1) / static_cast<double>(a.size()) << ' ' << a[i] << ' ' << b[i]
             << '\n';
    }
    write_data(options, "round_trip.dat", data.str());

    if (failures > 0) {
        std::fprintf(stderr, "bench_pass_through: %d calls did not give the expected result\n", failures);
        return 1;
    }
    return 0;
}
