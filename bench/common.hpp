// SPDX-License-Identifier: MIT
// Helpers shared by the benchmark programs that use the test device: a temporary port
// directory, the device answering at once, and a bare ppoll loop on a pty (the floor the
// library is measured against). The helpers without a device are in measure.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "measure.hpp"
#include "sim/device.hpp"

namespace vakor::bench {

using sim::Bytes;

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

// One pass-through of "0102" to a device that echoes it: 0 when its 9-byte reply came, else
// the library's result (-1: a reply of another length).
std::int32_t pass_once(std::int32_t port);

// Exchanges per second of pass_once on every port given, each on a thread of its own, for
// `length`; the exchanges that failed in *failures.
double exchanges_per_second(const std::vector<std::int32_t>& ports, std::chrono::milliseconds length,
                            int* failures);

// The gap sweep on an open port whose device is `device`: a reply of 20 bytes with a pause
// after its first 10, each pause of `first`..`last` ms `repeats` times in a shuffled order
// (the same order on every run), so that the machine's noise does not follow the sweep. A
// receive that ends at the pause is a split; its rest is taken so that the next trial starts
// clean. `note_odd`: a receive of neither 10 nor 20 bytes is printed as a comment line.
struct GapSweep {
    std::map<std::uint32_t, int> splits, runs;  // by pause
    int failures = 0;
    std::uint32_t longest_kept = 0;    // the longest pause kept whole in any trial
    std::uint32_t shortest_split = 0;  // the shortest pause split in any trial, 0: none
};
GapSweep sweep_gaps(sim::Device& device, std::int32_t port, std::uint32_t first, std::uint32_t last,
                    int repeats, bool note_odd);

}  // namespace vakor::bench
