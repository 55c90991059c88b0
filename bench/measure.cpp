// SPDX-License-Identifier: MIT
#include "measure.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vakor::bench {

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--out" && i + 1 < argc) {
            options.out = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--out DIR]\n", argv[0]);
            std::exit(2);
        }
    }
    return options;
}

double thread_cpu_us() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    // Callers subtract two readings, so only the difference counts; time asleep in a poll adds
    // nothing to it.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Takes its own copy because it sorts: the caller's samples keep the order they were measured in.
Stats stats_of(std::vector<double> values) {
    Stats s;
    s.count = values.size();
    // With no samples every figure stays 0; front(), back() and the division by the size below
    // need at least one.
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    // Nearest rank: the smallest value with at least q of the values at or below it.
    auto rank = [&](double q) {
        // For 30 values and q = 0.95, 28.5 rounds up to rank 29, which is index 28 of the sorted
        // values.
        const auto r = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
        // The clamp keeps the rank at 1 or more, so subtracting 1 cannot wrap round for q = 0.
        return values[std::clamp<std::size_t>(r, 1, values.size()) - 1];
    };
    // An even count has no middle value: 4 values give the mean of indices 1 and 2.
    s.median = values.size() % 2 == 1 ? values[values.size() / 2]
                                      : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2.0;
    s.p95 = rank(0.95);
    s.min = values.front();
    s.max = values.back();
    double sum = 0;
    for (double v : values) sum += v;
    s.mean = sum / static_cast<double>(values.size());
    return s;
}

void print_row(const std::string& key, const std::string& what, const std::string& figure,
               const std::string& floor, const std::string& ratio, const std::string& target,
               const std::string& verdict_text) {
    // A run with the library's call trace switched on gives rows of their own, beside the others.
    const char* trace = std::getenv("VAKOR_TRACE");
    // A variable that is set but empty counts as off.
    const bool traced = trace != nullptr && trace[0] != '\0';
    const std::string shown_key = traced ? key + "t" : key;
    const std::string shown_what = traced ? what + ", call trace on" : what;
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", shown_key.c_str(), shown_what.c_str(), figure.c_str(),
                floor.c_str(), ratio.c_str(), target.c_str(), verdict_text.c_str());
    // Flushed at once so that a finished row gets out even if stdout is a pipe and a later
    // measurement dies.
    std::fflush(stdout);
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string signed_ms(double value, int decimals) {
    char buf[64];
    // The + flag gives zero a sign too: 0 with 3 decimals is "+0.000".
    std::snprintf(buf, sizeof buf, "%+.*f", decimals, value);
    return buf;
}

void write_data(const Options& options, const std::string& name, const std::string& text) {
    if (options.out.empty()) return;
    // Replaces an earlier file of that name; the directory must already exist, since ofstream does
    // not create it.
    std::ofstream file(options.out + "/" + name);
    file << text;
}

}  // namespace vakor::bench
