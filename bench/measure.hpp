// SPDX-License-Identifier: MIT
// Helpers of every benchmark program that need no device and no library: the command
// line, per-thread CPU time, order statistics and the table row every program prints.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vakor::bench {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Command line shared by every program: --quick (few iterations) and --out DIR (where
// data files for the pictures go; none are written without it).
struct Options {
    bool quick = false;
    std::string out;
};
Options parse_options(int argc, char** argv);

// CPU time (user + system) of the calling thread so far, in microseconds (RUSAGE_THREAD).
double thread_cpu_us();

struct Stats {
    double median = 0, p95 = 0, min = 0, max = 0, mean = 0;
    std::size_t count = 0;
};
Stats stats_of(std::vector<double> values);

// One row of scripts/bench's table, tab-separated after the word ROW: key, what is
// measured, the figure, its floor or baseline, their ratio, the target, and "met",
// "missed" or "-" (not judged). With VAKOR_TRACE set (the library's call trace on), the key
// gets a "t" and the text says so.
void print_row(const std::string& key, const std::string& what, const std::string& figure,
               const std::string& floor, const std::string& ratio, const std::string& target,
               const std::string& verdict);
std::string fixed(double value, int decimals);
std::string signed_ms(double value, int decimals);  // "+0.037" or "-0.012"
inline const char* verdict(bool met) {
    return met ? "met" : "missed";
}

// Writes lines to OUT/NAME when an output directory was given.
void write_data(const Options& options, const std::string& name, const std::string& text);

}  // namespace vakor::bench
