// SPDX-License-Identifier: MIT
// Raw throughput on a pty: 1 MiB through Vakor_Transmit in 64 KiB calls, then 1 MiB
// through Vakor_Receive in 64 KiB calls (one direction at a time: every transmit purges
// the input), against a plain write loop and a plain read loop on a second pty of the same
// kind. In both cases the time runs until the last byte is on the other side: for sending,
// until the device has read it; for receiving, until the caller has it. A round is one
// library run then one plain run, back to back; each row's ratio is the median of the
// rounds' own ratios, so that the machine's drift between rounds (a single 1 MiB transfer
// on a pty takes about 12 ms, and its rate swings by a third from one to the next on a
// shared machine) falls on both sides of each ratio alike.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "VakorDLL.h"
#include "common.hpp"

using namespace vakor::bench;
namespace sim = vakor::sim;
using namespace std::chrono_literals;

namespace {

// Must stay a multiple of kCall: the send loops pass a full kCall each time, here 16 calls, with
// no shorter last one.
constexpr std::size_t kTotal = 1 << 20;
constexpr std::size_t kCall = 64 << 10;

// The i >> 8 term shifts each 256-byte block by one: i = 1 gives 7 and i = 257 gives 8, so data
// displaced by 256 bytes does not compare equal.
Bytes pattern() {
    Bytes data(kTotal);
    for (std::size_t i = 0; i < kTotal; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    return data;
}

// Every run moves exactly 1 MiB, so 50 ms gives 20 MiB/s. The -1 of an unfinished run gives 0.
double mib_per_s(double ms) {
    return ms > 0 ? 1000.0 / ms : 0.0;
}

// One chunk holding all the data, with the Now trigger, because the receive half sends no request
// that could set a reply off.
sim::Reply now(const Bytes& data) {
    sim::Reply r;
    r.trigger = sim::Trigger::Now;
    r.chunks = {sim::Chunk{0, data}};
    return r;
}

// A time that stays at -1 marks a half that did not finish; main counts such a run as failed.
struct Run {
    double send_ms = -1, receive_ms = -1;
    std::size_t delivered = 0;  // bytes of the 1 MiB sent that reached the device
    int receive_calls = 0;
};

// Waits until the device has all bytes sent since `before`, or has had nothing new for a
// while; gives the bytes that came and the time of the last one since t0.
std::pair<std::size_t, double> delivered(const sim::Device& device, std::size_t before,
                                         Clock::time_point t0) {
    std::size_t seen = device.received().size();
    // Each pass waits up to 300 ms for the full count and gives up only when a whole pass brought
    // nothing new, so a slow but moving transfer is not cut off.
    while (!device.wait_received(before + kTotal, 300ms)) {
        const std::size_t now_seen = device.received().size();
        if (now_seen == seen) break;
        seen = now_seen;
    }
    // The time comes from the device's own record of the last arrival, so the idle 300 ms before
    // giving up are not counted.
    const auto arrivals = device.arrivals();
    const std::size_t got = device.received().size() - before;
    return {got, arrivals.empty() ? -1.0 : ms_between(t0, arrivals.back().at)};
}

Run library_run(sim::Device& device, std::int32_t port, const Bytes& data, Bytes& in) {
    Run out;
    const std::size_t before = device.received().size();
    auto t0 = Clock::now();
    for (std::size_t off = 0; off < kTotal; off += kCall) {
        // A short count or an error code ends the run with delivered still 0, so main books the
        // whole 1 MiB as lost.
        if (Vakor_Transmit(port, data.data() + off, kCall) != static_cast<std::int32_t>(kCall)) return out;
    }
    std::tie(out.delivered, out.send_ms) = delivered(device, before, t0);

    // The clock starts before the data is queued, so the device's writing is part of the time, as
    // it is in plain_run.
    t0 = Clock::now();
    device.queue(now(data));
    std::size_t got = 0;
    while (got < kTotal) {
        const std::size_t want = std::min(kCall, kTotal - got);
        const std::int32_t n = Vakor_Receive(port, in.data() + got, static_cast<std::uint32_t>(want));
        ++out.receive_calls;
        // The cap ends a run that only trickles: 1 MiB in 1000 calls needs about 1049 bytes per
        // call on average.
        if (n <= 0 || out.receive_calls > 1000) return out;
        got += static_cast<std::size_t>(n);
    }
    out.receive_ms = ms_between(t0, Clock::now());
    // Done after the time is taken, so this wait does not count.
    device.wait_idle(5s);
    return out;
}

// Takes the same steps as library_run on a bare descriptor, so that the two differ only in how the
// bytes are moved.
Run plain_run(sim::Device& device, int fd, const Bytes& data, Bytes& in) {
    Run out;
    const std::size_t before = device.received().size();
    auto t0 = Clock::now();
    for (std::size_t off = 0; off < kTotal; off += kCall) {
        if (!write_all(fd, data.data() + off, kCall)) return out;
    }
    std::tie(out.delivered, out.send_ms) = delivered(device, before, t0);

    t0 = Clock::now();
    device.queue(now(data));
    std::size_t got = 0;
    // Bounds the whole receive loop; the 100 ms limit on each ppoll makes sure the clock is looked
    // at again even when no data comes.
    const auto limit = Clock::now() + 10s;
    while (got < kTotal && Clock::now() < limit) {
        const ssize_t n = ::read(fd, in.data() + got, std::min(kCall, kTotal - got));
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // EAGAIN, EINTR and a read of 0 bytes go on to the wait below; other errors end the run
        // with receive_ms at -1.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return out;
        pollfd p{fd, POLLIN, 0};
        const timespec ts{0, 100'000'000};
        ::ppoll(&p, 1, &ts, nullptr);
    }
    if (got < kTotal) return out;
    out.receive_ms = ms_between(t0, Clock::now());
    device.wait_idle(5s);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    const int rounds = options.quick ? 1 : 31;

    PortDir dir;
    sim::Device library_device(dir.path(), "COM1");
    sim::Device plain_device(dir.path(), "COM2");
    const std::int32_t port = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
    const int fd = open_bare(dir.path() + "/COM2");
    if (port <= 0 || fd < 0) {
        std::fprintf(stderr, "bench_throughput: cannot open the ports\n");
        return 1;
    }
    const Bytes data = pattern();
    Bytes in(kTotal);
    std::vector<double> lib_send, lib_receive, plain_send, plain_receive, send_ratio, receive_ratio;
    int failures = 0, calls = 0;
    std::size_t lost = 0, plain_lost = 0;
    for (int r = 0; r < rounds; ++r) {
        std::fill(in.begin(), in.end(), 0);
        const Run lib = library_run(library_device, port, data, in);
        if (lib.send_ms < 0 || lib.receive_ms < 0 || in != data) ++failures;
        lost += kTotal - lib.delivered;
        calls = lib.receive_calls;
        std::fill(in.begin(), in.end(), 0);
        const Run plain = plain_run(plain_device, fd, data, in);
        if (plain.send_ms < 0 || plain.receive_ms < 0 || in != data) ++failures;
        plain_lost += kTotal - plain.delivered;
        lib_send.push_back(mib_per_s(lib.send_ms));
        lib_receive.push_back(mib_per_s(lib.receive_ms));
        plain_send.push_back(mib_per_s(plain.send_ms));
        plain_receive.push_back(mib_per_s(plain.receive_ms));
        if (plain_send.back() > 0) send_ratio.push_back(lib_send.back() / plain_send.back());
        if (plain_receive.back() > 0) receive_ratio.push_back(lib_receive.back() / plain_receive.back());
    }
    ::close(fd);
    Vakor_CloseSerialPort(port);

    const double ls = stats_of(lib_send).median, ps = stats_of(plain_send).median;
    const double lr = stats_of(lib_receive).median, pr = stats_of(plain_receive).median;
    const Stats sr = stats_of(send_ratio), rr = stats_of(receive_ratio);
    std::printf(
        "# throughput, medians of %d rounds of 1 MiB (a library run, then a plain run); the last receive "
        "took %d calls\n",
        rounds, calls);
    std::printf("# per-round ratios: send min %.3f median %.3f max %.3f; receive min %.3f median %.3f max %.3f\n",
                sr.min, sr.median, sr.max, rr.min, rr.median, rr.max);
    std::printf(
        "# bytes sent that never reached the device: library %zu, plain loop %zu, of %zu in %d rounds\n",
        lost, plain_lost, kTotal * static_cast<std::size_t>(rounds), rounds);
    const std::string loss =
        lost > 0 ? ", " + std::to_string(lost / static_cast<std::size_t>(rounds)) + " B/MiB lost" : "";
    print_row("5a", "1 MiB through Vakor_Transmit, 64 KiB calls", fixed(ls, 1) + " MiB/s" + loss,
              fixed(ps, 1) + " MiB/s (write loop)", fixed(sr.median, 3), ">= 0.9 of plain, nothing lost",
              verdict(sr.median >= 0.9 && lost == 0));
    print_row("5b", "1 MiB through Vakor_Receive, 64 KiB calls", fixed(lr, 1) + " MiB/s",
              fixed(pr, 1) + " MiB/s (read loop)", fixed(rr.median, 3), ">= 0.9 of plain",
              verdict(rr.median >= 0.9));
    if (failures > 0) {
        std::fprintf(stderr, "bench_throughput: %d runs did not move 1 MiB intact\n", failures);
        return 1;
    }
    return 0;
}
