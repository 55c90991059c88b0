// SPDX-License-Identifier: MIT
// Scale: 1, 8 and 64 ports, each with its own device and its own calling thread, doing
// pass-throughs at once for a fixed time. The library takes no lock across a wait, so the
// round trip of one port must not grow with the number of ports, and the total number of
// exchanges per second must grow with them.
#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>

#include "VakorDLL.h"
#include "common.hpp"

using namespace vakor::bench;
namespace sim = vakor::sim;

namespace {

// Medians are in milliseconds. A call that returns an error still counts in exchanges, and
// failures also takes in one entry for a port that did not open.
struct Result {
    double per_second = 0;
    double median_of_medians = 0;
    double worst_median = 0;
    std::size_t exchanges = 0;
    int failures = 0;
};

// Opens the ports one after another, releases their threads together, and joins them before
// closing a port or reading a result.
Result run(const std::string& dir, int ports, std::chrono::milliseconds length) {
    std::vector<std::unique_ptr<sim::Device>> devices;
    std::vector<std::int32_t> handles;
    for (int i = 0; i < ports; ++i) {
        const std::string name = "COM" + std::to_string(i + 1);
        devices.push_back(echo_device(dir, name));
        handles.push_back(Vakor_OpenSerialPort(name.c_str(), 115200, 0, 0, 8));
    }
    // Sized before the threads start and not resized after, so each thread writes its own element
    // without a lock.
    std::vector<std::vector<double>> trips(static_cast<std::size_t>(ports));
    std::vector<int> failures(static_cast<std::size_t>(ports), 0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Not atomic: it is written before go is set and read by the threads only after they see go,
    // which orders the two.
    Clock::time_point end;
    std::vector<std::thread> threads;
    for (int i = 0; i < ports; ++i) {
        // i is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            const auto index = static_cast<std::size_t>(i);
            auto& mine = trips[index];
            // Keeps most growth of the vector out of the timed loop: 10000 ms gives 10000 / 40 +
            // 16 = 266 slots.
            mine.reserve(static_cast<std::size_t>(length.count() / 40 + 16));
            // Comes before the handle check, so a port that failed to open is still counted and
            // the wait for ready can end.
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            std::uint8_t reply[VAKOR_REPLY_SIZE];
            if (handles[index] <= 0) {
                failures[index] = 1;
                return;
            }
            // The deadline is tested only between calls, so the last exchange may finish after
            // end.
            while (Clock::now() < end) {
                // Set again for each call, which gets its address; 4 is the number of characters
                // in "0102".
                std::int32_t length_in_out = 4;
                const auto t0 = Clock::now();
                const std::int32_t r = Vakor_PassThroughCmd(handles[index], &length_in_out, "0102", reply);
                mine.push_back(ms_between(t0, Clock::now()));
                if (r != 0) ++failures[index];
            }
        });
    }
    while (ready.load() < ports) std::this_thread::yield();
    const auto start = Clock::now();
    end = start + length;
    go.store(true);
    for (auto& t : threads) t.join();
    // Taken after the joins, so the overrun of the last exchanges is in the divisor as their count
    // is in the dividend.
    const double elapsed_s = ms_between(start, Clock::now()) / 1000.0;
    for (const std::int32_t h : handles)
        if (h > 0) Vakor_CloseSerialPort(h);

    Result out;
    std::vector<double> medians;
    for (int i = 0; i < ports; ++i) {
        const auto index = static_cast<std::size_t>(i);
        out.exchanges += trips[index].size();
        out.failures += failures[index];
        medians.push_back(stats_of(trips[index]).median);
    }
    const Stats m = stats_of(medians);
    out.median_of_medians = m.median;
    out.worst_median = m.max;
    out.per_second = static_cast<double>(out.exchanges) / elapsed_s;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    const auto length = std::chrono::milliseconds(options.quick ? 1000 : 10000);

    PortDir dir;
    int failures = 0;
    double one_port_median = 0;
    double one_port_rate = 0;
    const char* keys[] = {"7a", "7b", "7c"};
    int k = 0;
    // One port must come first, because the later rows are measured against its median and rate.
    for (const int ports : {1, 8, 64}) {
        const Result r = run(dir.path(), ports, length);
        failures += r.failures;
        if (ports == 1) {
            one_port_median = r.median_of_medians;
            one_port_rate = r.per_second;
        }
        std::printf(
            "# scale %d ports for %lld ms: %zu exchanges, %.1f/s, median round trip per port: median %.3f,"
            " worst %.3f ms; failures %d\n",
            ports, static_cast<long long>(length.count()), r.exchanges, r.per_second, r.median_of_medians,
            r.worst_median, r.failures);
        const double over = r.worst_median - one_port_median;
        // The floor scales the one-port rate linearly: at 20/s, 8 ports should reach 160/s, and
        // 152/s gives a ratio of 0.950. The verdict rests on the worst median alone.
        print_row(keys[k++],
                  "scale " + std::to_string(ports) + " port" + (ports > 1 ? "s" : "") +
                      ": exchanges/s in all; worst port median",
                  fixed(r.per_second, 1) + "/s; " + fixed(r.worst_median, 3) + " ms",
                  ports == 1
                      ? "-"
                      : fixed(one_port_rate * ports, 1) + "/s; " + fixed(one_port_median, 3) + " ms (1 port)",
                  ports == 1 ? "-" : fixed(r.per_second / (one_port_rate * ports), 3),
                  ports == 1 ? "(baseline)" : "median <= 1-port + 1 ms (" + signed_ms(over, 3) + ")",
                  ports == 1 ? "-" : verdict(over <= 1.0));
    }
    // Only failed exchanges or opens change the exit code; a missed target shows just in its row.
    if (failures > 0) {
        std::fprintf(stderr, "bench_scale: %d pass-throughs failed\n", failures);
        return 1;
    }
    return 0;
}
