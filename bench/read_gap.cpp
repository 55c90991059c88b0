// SPDX-License-Identifier: MIT
// The POSIX layer's read timing and cost, on a pseudo-terminal:
//   - how long after the 50 ms quiet gap a read ends (median of 100), beside a bare ppoll
//     loop on the same kind of pty, which is the floor;
//   - the CPU time (RUSAGE_THREAD) of a 2500 ms wait for a byte that never comes;
//   - heap allocations per transfer (the counting allocator of alloc_counter.cpp, on the
//     measuring thread), through the layer and through the library's Vakor_Transmit /
//     Vakor_Receive.
// Prints one ROW line per figure (tab-separated: key, what, figure, floor, ratio, target,
// verdict) and a readable table. --quick: 20 instead of 100 gaps.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VakorDLL.h"
#include "alloc_counter.hpp"
#include "measure.hpp"
#include "platform/platform.hpp"

namespace {

using namespace vakor::sys;
using vakor::bench::AllocCount;
using vakor::bench::Clock;
using vakor::bench::fixed;
using vakor::bench::ms_between;
using vakor::bench::print_row;
using vakor::bench::Stats;
using vakor::bench::stats_of;
using vakor::bench::thread_cpu_us;
using vakor::bench::verdict;

// A pty whose slave is linked as DIR/COM1 (VAKOR_COM_DIR=DIR); the master plays the device.
struct Line {
    int master = -1;
    int slave = -1;  // held open, as a device would
    std::string dir;
    std::string link;
    Line() {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
        char pattern[] = "/tmp/vakor-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        dir = pattern;
        link = dir + "/COM1";
        if (symlink(ttyname(slave), link.c_str()) != 0) std::abort();
        setenv("VAKOR_COM_DIR", dir.c_str(), 1);
    }
    ~Line() {
        unlink(link.c_str());
        rmdir(dir.c_str());
        close(master);
        close(slave);
    }
};

// Plays a burst into the master when told to, and notes when its last byte was written.
class Burst {
public:
    explicit Burst(int master) : master_(master), thread_([this] { run(); }) {}
    ~Burst() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void fire() {
        {
            std::lock_guard lock(mutex_);
            ++fired_;
        }
        cv_.notify_all();
    }
    Clock::time_point last_write() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return played_ == fired_; });
        return last_;
    }

private:
    void run() {
        static const unsigned char chunk[8] = {0x01, 0x08, 0x00, 0x10, 0x00, 0x02, 0x1A, 0xE5};
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return quit_ || fired_ > played_; });
                if (quit_) return;
            }
            // A reply in three pieces with short pauses inside, as a device sends one.
            Clock::time_point last;
            for (int piece = 0; piece < 3; ++piece) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (write(master_, chunk, sizeof chunk) != static_cast<ssize_t>(sizeof chunk)) std::abort();
                last = Clock::now();
            }
            {
                std::lock_guard lock(mutex_);
                last_ = last;
                ++played_;
            }
            cv_.notify_all();
        }
    }
    int master_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int fired_ = 0, played_ = 0;
    bool quit_ = false;
    Clock::time_point last_;
    std::thread thread_;
};

// One read through the layer as the library makes it: returns when it ended.
Clock::time_point layer_read(HANDLE port, unsigned char* buffer, DWORD capacity, Burst* burst, DWORD* count) {
    HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    if (!ReadFile(port, buffer, capacity, nullptr, &overlapped)) {
        if (burst != nullptr) burst->fire();
        WaitForSingleObject(event, 2500);
    }
    const Clock::time_point ended = Clock::now();
    GetOverlappedResult(port, &overlapped, count, 1);
    CloseHandle(event);
    return ended;
}

// The floor: a bare ppoll loop that ends 50 ms after the last byte.
Clock::time_point bare_read(int fd, unsigned char* buffer, std::size_t capacity, Burst* burst,
                            std::size_t* count) {
    burst->fire();
    std::size_t got = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const timespec gap{0, got == 0 ? 999'000'000L : 50'000'000L};
        const int ready = ppoll(&p, 1, &gap, nullptr);
        if (ready == 0 && got > 0) break;
        if (ready > 0) {
            const ssize_t n = read(fd, buffer + got, capacity - got);
            if (n > 0) got += static_cast<std::size_t>(n);
        }
    }
    *count = got;
    return Clock::now();
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = vakor::bench::parse_options(argc, argv).quick;
    // The counter counts: one new and one malloc on this thread give 2.
    vakor::bench::alloc_counter_warm_up();
    vakor::bench::start_counting();
    int* volatile object = new int(1);  // volatile: not elided by the optimiser
    delete object;
    void* volatile block = std::malloc(16);
    std::free(block);
    const AllocCount self_check = vakor::bench::stop_counting();
    if (self_check.allocations != 2) {
        std::fprintf(stderr, "the allocation counter does not count (%zu)\n", self_check.allocations);
        return 1;
    }
    const int rounds = quick ? 20 : 100;
    unsigned char buffer[255];

    Line line;
    HANDLE port = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the pty: error %u\n", GetLastError());
        return 1;
    }
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 50;
    SetCommTimeouts(port, &timeouts);

    // 1. The read's end after the gap, and the allocations of the layer's transfers.
    std::vector<double> layer_over;
    std::size_t layer_allocations = 0;
    {
        Burst burst(line.master);
        for (int i = 0; i < rounds; ++i) {
            DWORD count = 0;
            vakor::bench::start_counting();
            const Clock::time_point ended = layer_read(port, buffer, sizeof buffer, &burst, &count);
            layer_allocations += vakor::bench::stop_counting().allocations;
            if (count != 24) std::fprintf(stderr, "layer read %u bytes, not 24\n", count);
            layer_over.push_back(ms_between(burst.last_write(), ended) - 50.0);
        }
    }
    CloseHandle(port);

    // 2. The bare loop beside it, on its own pty of the same kind.
    std::vector<double> bare_over;
    {
        Line bare_line;
        const int fd = open(bare_line.link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios raw{};
        tcgetattr(fd, &raw);
        cfmakeraw(&raw);
        tcsetattr(fd, TCSANOW, &raw);
        Burst burst(bare_line.master);
        for (int i = 0; i < rounds; ++i) {
            std::size_t count = 0;
            const Clock::time_point ended = bare_read(fd, buffer, sizeof buffer, &burst, &count);
            bare_over.push_back(ms_between(burst.last_write(), ended) - 50.0);
        }
        close(fd);
    }

    // 3. CPU of a 2500 ms wait for nothing, and 4. allocations through the library.
    setenv("VAKOR_COM_DIR", line.dir.c_str(), 1);  // the bare line's directory is gone
    port = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        std::fprintf(stderr, "cannot open the pty again: error %u\n", GetLastError());
    SetCommTimeouts(port, &timeouts);
    double wait_cpu_us = 0;
    double wait_ms = 0;
    {
        HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        ReadFile(port, buffer, sizeof buffer, nullptr, &overlapped);
        const double cpu_before = thread_cpu_us();
        const Clock::time_point start = Clock::now();
        const DWORD result = WaitForSingleObject(event, 2500);
        wait_ms = ms_between(start, Clock::now());
        wait_cpu_us = thread_cpu_us() - cpu_before;
        if (result != WAIT_TIMEOUT) std::fprintf(stderr, "the idle wait did not time out\n");
        CancelIo(port);
        DWORD count = 0;
        GetOverlappedResult(port, &overlapped, &count, 1);
        CloseHandle(event);
    }
    CloseHandle(port);

    const std::int32_t library_port = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
    if (library_port < 0) std::fprintf(stderr, "Vakor_OpenSerialPort: %d\n", library_port);
    std::size_t library_transfers = 0;
    std::size_t library_allocations = 0;
    {
        Burst burst(line.master);
        unsigned char request[8] = {0x01, 0x08, 0x00, 0x10, 0x01, 0x02, 0x1A, 0xE5};
        unsigned char drain[64];
        for (int i = 0; i < (quick ? 5 : 20); ++i) {
            vakor::bench::start_counting();
            const std::int32_t sent = Vakor_Transmit(library_port, request, sizeof request);
            library_allocations += vakor::bench::stop_counting().allocations;
            for (std::size_t drained = 0; drained < sizeof request;) {  // the device takes the request
                pollfd p{line.master, POLLIN, 0};
                if (poll(&p, 1, 1000) <= 0) break;
                const ssize_t n = read(line.master, drain, sizeof drain);
                if (n <= 0) break;
                drained += static_cast<std::size_t>(n);
            }
            burst.fire();
            vakor::bench::start_counting();
            const std::int32_t got = Vakor_Receive(library_port, buffer, sizeof buffer);
            library_allocations += vakor::bench::stop_counting().allocations;
            burst.last_write();
            if (sent != 8 || got != 24)
                std::fprintf(stderr, "library transfer: sent %d, received %d\n", sent, got);
            library_transfers += 2;
        }
    }
    Vakor_CloseSerialPort(library_port);

    const Stats layer = stats_of(layer_over);
    const Stats bare = stats_of(bare_over);
    const double layer_median = layer.median;
    const double bare_median = bare.median;
    const double per_layer = static_cast<double>(layer_allocations) / rounds;
    const double per_library =
        static_cast<double>(library_allocations) / static_cast<double>(library_transfers);
    print_row("read_gap_end", "read ends after the 50 ms gap (median, ms)", fixed(layer_median, 3),
              fixed(bare_median, 3), fixed(layer_median - bare_median, 3) + " ms over", "<= 0.5 ms",
              verdict(layer_median <= 0.5));
    print_row("idle_wait_cpu", "CPU of a 2500 ms wait for nothing (us)", fixed(wait_cpu_us, 0), "-", "-",
              "< 1000 us", verdict(wait_cpu_us < 1000));
    print_row("allocs_per_transfer", "heap allocations per transfer (layer / library)",
              fixed(per_layer, 2) + " / " + fixed(per_library, 2), "-", "-", "0",
              verdict(layer_allocations == 0 && library_allocations == 0));

    const std::string heading = "after the 50 ms gap, ms (n=" + std::to_string(rounds) + ")";
    std::printf("\n%-48s %10s %10s %10s %10s\n", heading.c_str(), "median", "p95", "min", "max");
    for (const auto& [name, stats] : {std::pair{"  layer (ReadFile + WaitForSingleObject)", layer},
                                      std::pair{"  bare ppoll loop (floor)", bare}}) {
        std::printf("%-48s %10.3f %10.3f %10.3f %10.3f\n", name, stats.median, stats.p95, stats.min,
                    stats.max);
    }
    std::printf("%-48s %10.0f us CPU over %.1f ms\n", "idle wait of 2500 ms (RUSAGE_THREAD)", wait_cpu_us,
                wait_ms);
    std::printf("%-48s %10zu in %d reads\n", "heap allocations, layer", layer_allocations, rounds);
    std::printf("%-48s %10zu in %zu transfers\n", "heap allocations, library transmit/receive",
                library_allocations, library_transfers);
    return 0;
}
