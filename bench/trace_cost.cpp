// SPDX-License-Identifier: MIT
// What the call trace costs a call: the wall time of Vakor_GetDllVersion, the cheapest call
// (no platform operation), and the CPU of a pass-through. scripts/bench runs it once without
// VAKOR_TRACE and once with it naming a file; print_row marks the traced run's rows.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "VakorDLL.h"
#include "common.hpp"

using namespace vakor::bench;

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    const int batch = options.quick ? 20'000 : 200'000;
    const int batches = 5;
    const int passes = options.quick ? 20 : 200;

    char version[VAKOR_VERSION_SIZE];
    Vakor_GetDllVersion(version);  // the first call reads VAKOR_TRACE: not measured
    std::vector<double> ns_per_call;
    for (int b = 0; b < batches; ++b) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < batch; ++i) Vakor_GetDllVersion(version);
        ns_per_call.push_back(ms_between(start, Clock::now()) * 1e6 / batch);
    }
    const Stats version_ns = stats_of(ns_per_call);

    PortDir dir;
    auto device = echo_device(dir.path(), "COM1");
    const std::int32_t port = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
    if (port <= 0) {
        std::fprintf(stderr, "bench_trace_cost: cannot open COM1 (%d)\n", port);
        return 1;
    }
    int failures = 0;
    std::int32_t warm_length = 4;
    std::uint8_t warm_reply[VAKOR_REPLY_SIZE];
    // One pass-through first, not measured: the first one in a process runs cold code.
    if (Vakor_PassThroughCmd(port, &warm_length, "0102", warm_reply) != VAKOR_OK) ++failures;
    const double cpu0 = thread_cpu_us();
    for (int i = 0; i < passes; ++i) {
        std::int32_t length = 4;
        std::uint8_t reply[VAKOR_REPLY_SIZE];
        if (Vakor_PassThroughCmd(port, &length, "0102", reply) != VAKOR_OK) ++failures;
    }
    const double cpu_per_pass = (thread_cpu_us() - cpu0) / passes;
    Vakor_CloseSerialPort(port);

    std::printf("# Vakor_GetDllVersion: %d batches of %d calls, ns per call min %.1f median %.1f max %.1f\n",
                batches, batch, version_ns.min, version_ns.median, version_ns.max);
    print_row("10a",
              "Vakor_GetDllVersion wall time per call, median of " + std::to_string(batches) + " x " +
                  std::to_string(batch),
              fixed(version_ns.median, 1) + " ns", "-", "-", "(reported)", "-");
    print_row("10b", "CPU per pass-through, mean of " + std::to_string(passes),
              fixed(cpu_per_pass, 1) + " us", "-", "-", "(reported)", "-");
    if (failures > 0) {
        std::fprintf(stderr, "bench_trace_cost: %d pass-throughs failed\n", failures);
        return 1;
    }
    return 0;
}
