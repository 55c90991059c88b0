// Helpers shared by the benchmark programs: a temporary port directory, the test device
// answering at once, a bare ppoll loop on a pty (the floor the library is measured
// against), per-thread CPU time, order statistics and the table row every program prints.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/device.hpp"

namespace vakor::bench {

using Clock = std::chrono::steady_clock;
using sim::Bytes;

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

// A directory of port links in /tmp, named in VAKOR_COM_DIR for the life of the object
// and removed with everything in it afterwards.
class PortDir {
public:
    PortDir();
    ~PortDir();
    PortDir(const PortDir&) = delete;
    PortDir& operator=(const PortDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The reply of a device that answers at once: command code 0x10, status 0 and the
// request's data echoed, in a packet with the right length and check bytes.
std::vector<sim::Chunk> echo_reply(const Bytes& request);

// A device linked as DIR/NAME that answers every request packet with echo_reply.
std::unique_ptr<sim::Device> echo_device(const std::string& dir, const std::string& name);

// The request packet the library builds for a hex command text (upper-case digits).
Bytes request_for(const std::string& hex);

// A raw, non-blocking descriptor on the pty behind a link, for the bare loops. -1 on error.
int open_bare(const std::string& link);

// The floor of a pass-through: writes the request, then reads with ppoll until the line
// has been quiet for 50 ms after the last byte (or `limit_ms` pass without any byte).
// Returns the bytes received; the time is measured by the caller.
std::size_t bare_exchange(int fd, const std::uint8_t* request, std::size_t size, std::uint8_t* reply,
                          std::size_t capacity, int limit_ms = 2500);

// Writes all bytes to a non-blocking descriptor, waiting in ppoll for room. False on error.
bool write_all(int fd, const std::uint8_t* data, std::size_t size);

// CPU time (user + system) of the calling thread so far, in microseconds (RUSAGE_THREAD).
double thread_cpu_us();

struct Stats {
    double median = 0, p95 = 0, min = 0, max = 0, mean = 0;
    std::size_t count = 0;
};
Stats stats_of(std::vector<double> values);

// One row of scripts/bench's table, tab-separated after the word ROW: key, what is
// measured, the figure, its floor or baseline, their ratio, the target, and "met",
// "missed" or "-" (not judged).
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
