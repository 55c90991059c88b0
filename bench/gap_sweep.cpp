// SPDX-License-Identifier: MIT
// Gap detection: a reply of 20 bytes with a pause after its first 10, the pause swept from
// 40 to 60 ms by 1 ms. Vakor_Receive must keep a pause of up to 50 ms inside one receive
// and end the receive at a longer one. The pauses run in a shuffled order, each the same
// number of times, so that the machine's noise does not follow the sweep.
#include <cstdio>
#include <sstream>

#include "VakorDLL.h"
#include "common.hpp"

using namespace vakor::bench;
namespace sim = vakor::sim;

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    const int repeats = options.quick ? 1 : 10;
    constexpr std::uint32_t kFirst = 40, kLast = 60;

    PortDir dir;
    sim::Device device(dir.path(), "COM1");
    const std::int32_t port = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
    if (port <= 0) {
        std::fprintf(stderr, "bench_gap_sweep: cannot open COM1 (%d)\n", port);
        return 1;
    }
    Vakor_SetSerialPortPara(port, "Timeout", "1000");

    GapSweep sweep = sweep_gaps(device, port, kFirst, kLast, repeats, true);
    Vakor_SetSerialPortPara(port, "Timeout", "2500");
    Vakor_CloseSerialPort(port);

    const std::uint32_t longest_kept = sweep.longest_kept, shortest_split = sweep.shortest_split;
    const int failures = sweep.failures;
    std::ostringstream data, line;
    data << "# pause_ms share_split trials\n";
    for (std::uint32_t p = kFirst; p <= kLast; ++p) {
        const int s = sweep.splits[p], n = sweep.runs[p];
        data << p << ' ' << (n > 0 ? static_cast<double>(s) / n : 0.0) << ' ' << n << '\n';
        line << ' ' << p << ':' << s << '/' << n;
    }
    write_data(options, "gap_sweep.dat", data.str());
    std::printf("# gap sweep, splits per pause (%d trials each):%s\n", repeats, line.str().c_str());

    const bool kept_ok = longest_kept >= 49 && longest_kept <= 51;
    const bool split_ok = shortest_split >= 49 && shortest_split <= 51;
    print_row("2a", "gap sweep 40..60 ms: longest pause kept in one receive",
              std::to_string(longest_kept) + " ms", "50 ms (interval)", fixed(longest_kept / 50.0, 3),
              "50 +- 1 ms", verdict(kept_ok));
    print_row("2b", "gap sweep 40..60 ms: shortest pause that splits",
              shortest_split ? std::to_string(shortest_split) + " ms" : "none", "50 ms (interval)",
              fixed(shortest_split / 50.0, 3), "50 +- 1 ms", verdict(split_ok));
    if (failures > 0) {
        std::fprintf(stderr, "bench_gap_sweep: %d trials went wrong\n", failures);
        return 1;
    }
    return 0;
}
