// SPDX-License-Identifier: MIT
#include "common.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "VakorDLL.h"
#include "sim/line.hpp"

namespace vakor::bench {

// Provides what the benchmarks share: a temporary port directory, an echoing device, a bare read
// loop to compare the library with, and two load drivers. A PortDir must exist before a device is
// made in it or a port opened from it, as it creates the directory and names it in the
// environment. request_for and echo_reply build the two sides of the same exchange, and pass_once
// checks that exchange for exchanges_per_second. sweep_gaps drives the device and the library
// together from one thread.
PortDir::PortDir() {
    char pattern[] = "/tmp/vakor-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    // mkdtemp has replaced the X's in the array with the name it chose.
    path_ = pattern;
    setenv("VAKOR_COM_DIR", path_.c_str(), 1);
}

PortDir::~PortDir() {
    unsetenv("VAKOR_COM_DIR");
    // With an error code remove_all does not throw for a file it cannot remove, which matters in a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<sim::Chunk> echo_reply(const Bytes& request) {
    Bytes body;
    body.reserve(request.size());
    body.push_back(0x10);
    body.push_back(0x00);
    // Skips the first 4 bytes (up to the command code) and the last 2 (the check). For the 8-byte
    // request of "0102" that leaves bytes 4 and 5, so the body is 10 00 01 02 and the packet 9
    // bytes.
    for (std::size_t i = 4; i + 2 < request.size(); ++i) body.push_back(request[i]);
    return {sim::Chunk{0, sim::make_packet(body)}};
}

std::unique_ptr<sim::Device> echo_device(const std::string& dir, const std::string& name) {
    auto device = std::make_unique<sim::Device>(dir, name);
    device->set_responder(echo_reply);
    return device;
}

Bytes request_for(const std::string& hex) {
    auto digit = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        return 0;
    };
    Bytes body{0x10};
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i + 1 < hex.size()) {
            body.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
        } else {
            // A lone last digit becomes a byte of its own: "012" gives 01 02.
            body.push_back(digit(hex[i]));
        }
    }
    return sim::make_packet(body);
}

int open_bare(const std::string& link) {
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!sim::make_raw(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        // Reached when the descriptor has no room. The wait has no time limit, so it ends with
        // room, an error or a hang-up.
        pollfd p{fd, POLLOUT, 0};
        if (::ppoll(&p, 1, nullptr, nullptr) < 0 && errno != EINTR) return false;
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    }
    return true;
}

namespace {
timespec timespec_of(Clock::duration d) {
    // A deadline already passed gives a negative span, which ppoll would reject as invalid.
    if (d < Clock::duration::zero()) d = Clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}
}  // namespace

std::size_t bare_exchange(int fd, const std::uint8_t* request, std::size_t size, std::uint8_t* reply,
                          std::size_t capacity, int limit_ms) {
    constexpr auto gap = std::chrono::milliseconds(50);
    if (size > 0 && !write_all(fd, request, size)) return 0;
    const auto limit = Clock::now() + std::chrono::milliseconds(limit_ms);
    std::size_t got = 0;
    Clock::time_point last{};
    while (got < capacity) {
        const auto now = Clock::now();
        // Before the first byte the overall limit applies, afterwards only the gap. With a limit
        // of 2500 ms and a last byte at 2490, reading goes on until 2540.
        const auto deadline = got > 0 ? last + gap : limit;
        if (now >= deadline) break;
        pollfd p{fd, POLLIN, 0};
        const timespec left = timespec_of(deadline - now);
        const int ready = ::ppoll(&p, 1, &left, nullptr);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        // Timed out; the check at the top of the loop then ends it.
        if (ready == 0) continue;
        if ((p.revents & POLLIN) == 0) break;  // hung up
        const ssize_t n = ::read(fd, reply + got, capacity - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            last = Clock::now();
        } else if (n == 0 || errno != EAGAIN) {
            break;
        }
    }
    return got;
}

std::int32_t pass_once(std::int32_t port) {
    std::int32_t length = 4;
    std::uint8_t reply[VAKOR_REPLY_SIZE];
    const std::int32_t r = Vakor_PassThroughCmd(port, &length, "0102", reply);
    return r == 0 && length == 9 ? 0 : (r != 0 ? r : -1);
}

double exchanges_per_second(const std::vector<std::int32_t>& ports, std::chrono::milliseconds length,
                            int* failures) {
    std::atomic<long> exchanges{0};
    std::atomic<int> failed{0};
    std::atomic<bool> go{false};
    // Written by this thread before `go` is set and read by the others only after they see `go`,
    // so it needs no lock.
    Clock::time_point end;
    std::vector<std::thread> threads;
    for (const std::int32_t port : ports) {
        threads.emplace_back([&, port] {
            while (!go.load()) std::this_thread::yield();
            while (Clock::now() < end) {
                if (pass_once(port) == 0) {
                    ++exchanges;
                } else {
                    ++failed;
                }
            }
        });
    }
    const auto start = Clock::now();
    end = start + length;
    go.store(true);
    for (auto& thread : threads) thread.join();
    *failures = failed.load();
    // Divides by the time really taken, since an exchange begun just before `end` finishes after
    // it.
    return static_cast<double>(exchanges.load()) / (ms_between(start, Clock::now()) / 1000.0);
}

GapSweep sweep_gaps(sim::Device& device, std::int32_t port, std::uint32_t first, std::uint32_t last,
                    int repeats, bool note_odd) {
    using namespace std::chrono_literals;
    std::vector<std::uint32_t> order;
    for (int r = 0; r < repeats; ++r)
        for (std::uint32_t p = first; p <= last; ++p) order.push_back(p);
    std::mt19937 random(11);
    std::shuffle(order.begin(), order.end(), random);

    // Any valid packet will do as the trigger, as the device answers with the queued reply.
    const Bytes request = request_for("");
    Bytes head(10), tail(10);
    // The halves differ in their bytes, but the check below goes by length alone.
    for (std::uint8_t i = 0; i < 10; ++i) {
        head[i] = static_cast<std::uint8_t>(0xA0 + i);
        tail[i] = static_cast<std::uint8_t>(0xB0 + i);
    }
    GapSweep sweep;
    std::uint8_t buffer[VAKOR_REPLY_SIZE];
    for (const std::uint32_t pause : order) {
        sim::Reply reply;
        reply.trigger = sim::Trigger::Packet;
        reply.chunks = {sim::Chunk{0, head}, sim::Chunk{pause, tail}};
        device.queue(reply);
        if (Vakor_Transmit(port, request.data(), static_cast<std::uint32_t>(request.size())) !=
            static_cast<std::int32_t>(request.size())) {
            ++sweep.failures;
            continue;
        }
        const std::int32_t got = Vakor_Receive(port, buffer, sizeof buffer);
        ++sweep.runs[pause];
        // Only the head came, so the pause ended the receive; the second receive must bring the 10
        // bytes of the tail.
        if (got == 10) {
            ++sweep.splits[pause];
            if (Vakor_Receive(port, buffer, sizeof buffer) != 10) ++sweep.failures;
        } else if (got != 20) {
            if (note_odd) std::printf("# pause %u ms: receive returned %d\n", pause, got);
            ++sweep.failures;
        }
        if (!device.wait_idle(2s)) ++sweep.failures;
    }
    // A pause can count on both sides: 3 runs with 1 split make it a candidate for longest_kept
    // and for shortest_split. Going upwards, the last kept pause and the first split one win. A
    // pause without runs gives 0 < 0 and is passed over.
    for (std::uint32_t p = first; p <= last; ++p) {
        if (sweep.splits[p] < sweep.runs[p]) sweep.longest_kept = p;
        if (sweep.splits[p] > 0 && sweep.shortest_split == 0) sweep.shortest_split = p;
    }
    return sweep;
}

}  // namespace vakor::bench
