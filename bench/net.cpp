// SPDX-License-Identifier: MIT
// Network ports through ser2net (RFC 2217, tcp(nodelay), 127.0.0.1), the serial end a pty
// played by the test device in this process:
//   N1 the library's pass-through round trip against a floor: a minimal client of our own
//      on a second accepter and device of the same ser2net, making the same exchange
//      (PURGE-DATA and its answer, the request, the reply, 50 ms of quiet);
//   N2 the library's CPU per pass-through on the network port (this thread's; ser2net's
//      and the device's excluded) against the same exchange on a pty directly;
//   N3 64 mapped ports through one ser2net, pass-throughs on 8 threads: the worst port's
//      median against one port's median;
//   N4 a pass-through on a port mapped with reply=length against the minimal client that
//      reads the same reply by its length field (no quiet gap);
//   N5 exchanges per second on 1, 8 and 64 mapped ports, each on a thread of its own,
//      with reply=length against the same ports without it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "VakorDLL.h"
#include "common.hpp"
#include "nettest/ser2net.hpp"

using namespace vakor::bench;
namespace nettest = vakor::nettest;
namespace sim = vakor::sim;

namespace {

// Hex text, two characters a byte. The device echoes the request and adds a status byte, so 9
// bytes come back for a request of 8. The two constants change together: a reply of another length
// counts as a failed call.
constexpr char kCommand[] = "0102";
constexpr std::size_t kReplySize = 9;

// The accepter gets the path of the device's slave end, so the device must stay alive for as long
// as ser2net serves it.
nettest::Accepter accepter_on(const sim::Device& device) {
    nettest::Accepter a;
    a.kind = nettest::Kind::Rfc2217;
    a.nodelay = true;
    a.device = device.slave_path();
    return a;
}

void write_mapping(const std::string& dir, const std::string& text) {
    const std::string path = dir + "/ports";
    // The stream is a temporary, closed at the end of this statement, so the whole text is in the
    // file before VAKOR_PORTS names it. A second call replaces the earlier mapping; both callers
    // write it before they open a mapped port and before any of their threads start.
    std::ofstream(path) << text;
    setenv("VAKOR_PORTS", path.c_str(), 1);
}

bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
    return write_all(fd, data, size);
}

// Reads what comes until `done` says so or the time runs out (then false).
template <typename Done>
bool read_until(int fd, Bytes& got, int limit_ms, Done done) {
    // A fixed end time, so that bytes trickling in cannot stretch the limit. After a wait that
    // brought nothing the loop goes round and works out what is left; under one whole millisecond
    // counts as none.
    const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done(got)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        std::uint8_t buffer[512];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // 0 means that the peer has closed the connection, below 0 an error: nothing more will
        // come, so there is no point in waiting for the limit.
        if (n <= 0) return false;
        got.insert(got.end(), buffer, buffer + n);
    }
    return true;
}

// Searches everything received so far, so a sequence split over two recv calls is still found once
// its last byte is in.
bool contains(const Bytes& bytes, const Bytes& part) {
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

// The floor's client: connected, the COM-PORT-OPTION agreed, no settings of its own.
class FloorClient {
public:
    // release() hands the descriptor over to this object, whose destructor closes it.
    explicit FloorClient(std::uint16_t port)
        : fd_(nettest::connect_loopback(nettest::Family::V4, port).release()) {
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Three Telnet negotiations of three bytes each: WILL and DO for binary transmission, then
        // WILL COM-PORT-OPTION.
        const Bytes requests = {0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x2C};
        send_all(fd_, requests.data(), requests.size());
        Bytes got;
        // ser2net's offers end with DO COM-PORT-OPTION.
        read_until(fd_, got, 3000, [](const Bytes& g) { return contains(g, {0xFF, 0xFD, 0x2C}); });
        // Gives the rest of the negotiation time to arrive and throws it away; a late byte of it
        // would be counted as reply data in exchange().
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        drain();
    }
    ~FloorClient() { ::close(fd_); }

    // PURGE-DATA and its answer, the request, the reply until 50 ms of quiet: data bytes.
    std::size_t exchange(const Bytes& request) {
        if (!purge()) return 0;
        send_all(fd_, request.data(), request.size());
        std::size_t data = 0;
        for (;;) {  // the reply holds no 0xFF: every byte is data
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, data == 0 ? 2500 : 50) <= 0) break;
            std::uint8_t buffer[512];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data += static_cast<std::size_t>(n);
            const int one = 1;
            setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        }
        return data;
    }

    // PURGE-DATA and its answer, the request, then the reply until it holds as many bytes
    // as its length field says: data bytes.
    std::size_t exchange_by_length(const Bytes& request) {
        if (!purge()) return 0;
        send_all(fd_, request.data(), request.size());
        Bytes reply;
        read_until(fd_, reply, 2500, [](const Bytes& g) {
            return g.size() >= 3 && g.size() >= static_cast<std::size_t>(g[1] | g[2] << 8);
        });
        return reply.size();
    }

private:
    void drain() {
        std::uint8_t buffer[512];
        while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }

    // PURGE-DATA of the server's receive buffer, and its answer within 500 ms.
    bool purge() {
        const Bytes purge = {0xFF, 0xFA, 0x2C, 0x0C, 0x01, 0xFF, 0xF0};
        const Bytes answer = {0xFF, 0xFA, 0x2C, 0x70, 0x01, 0xFF, 0xF0};
        send_all(fd_, purge.data(), purge.size());
        Bytes got;
        return read_until(fd_, got, 500, [&](const Bytes& g) { return contains(g, answer); });
    }

    int fd_;
};

void round_trip_and_cpu(const PortDir& dir, int calls) {
    auto library_device = echo_device(dir.path(), "NET1");
    auto floor_device = echo_device(dir.path(), "NET2");
    auto pty_device = echo_device(dir.path(), "COM1");
    nettest::Ser2net server({accepter_on(*library_device), accepter_on(*floor_device)});
    write_mapping(dir.path(), "COM5 " + nettest::url(server.accepters()[0]) + "\n");
    const std::int32_t port = Vakor_OpenSerialPort("COM5", 115200, 0, 0, 8);
    const std::int32_t pty = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
    if (port <= 0 || pty <= 0) throw std::runtime_error("cannot open the ports");
    FloorClient floor(server.accepters()[1].port);
    const Bytes request = request_for(kCommand);

    std::vector<double> library_ms, floor_ms, library_cpu, pty_cpu, floor_cpu;
    int failures = 0;
    for (int i = 0; i < 3 + calls; ++i) {
        double cpu0 = thread_cpu_us();
        auto t0 = Clock::now();
        failures += pass_once(port) != 0;
        auto t1 = Clock::now();
        const double cpu_net = thread_cpu_us() - cpu0;
        const double net_ms = ms_between(t0, t1);

        cpu0 = thread_cpu_us();
        t0 = Clock::now();
        failures += floor.exchange(request) != kReplySize;
        t1 = Clock::now();
        const double bare_ms = ms_between(t0, t1);
        const double cpu_floor = thread_cpu_us() - cpu0;

        cpu0 = thread_cpu_us();
        failures += pass_once(pty) != 0;
        const double cpu_pty = thread_cpu_us() - cpu0;
        if (i < 3) continue;  // warm-up
        library_ms.push_back(net_ms);
        floor_ms.push_back(bare_ms);
        library_cpu.push_back(cpu_net);
        pty_cpu.push_back(cpu_pty);
        floor_cpu.push_back(cpu_floor);
    }
    Vakor_CloseSerialPort(port);
    Vakor_CloseSerialPort(pty);

    const Stats lib = stats_of(library_ms), bare = stats_of(floor_ms);
    const double over = lib.median - bare.median;
    print_row("N1",
              "RFC 2217 pass-through round trip through ser2net, median ms (" + std::to_string(calls) +
                  " calls, " + std::to_string(failures) + " failed)",
              fixed(lib.median, 3), fixed(bare.median, 3) + " (our minimal client)", signed_ms(over, 3),
              "within +0.5 ms", verdict(failures == 0 && over <= 0.5));
    const Stats cpu_net = stats_of(library_cpu), cpu_pty = stats_of(pty_cpu);
    const double ratio = cpu_pty.median > 0 ? cpu_net.median / cpu_pty.median : 0;
    print_row("N2", "CPU per pass-through, this thread, median us: network port vs the pty directly",
              fixed(cpu_net.median, 1), fixed(cpu_pty.median, 1) + " (pty)", fixed(ratio, 2) + "x", "<= 1.5x",
              verdict(ratio <= 1.5));
    // The exchange itself, as the minimal client makes it: PURGE-DATA waits for its answer
    // (a third sleep the pty does not have) before the request may go.
    const Stats cpu_floor = stats_of(floor_cpu);
    const double over_floor = cpu_floor.median > 0 ? cpu_net.median / cpu_floor.median : 0;
    print_row("N2b", "CPU per pass-through, this thread, median us: network port vs our minimal client",
              fixed(cpu_net.median, 1), fixed(cpu_floor.median, 1) + " (minimal client)",
              fixed(over_floor, 2) + "x", "(reported)", "-");
}

void scale(const PortDir& dir, int calls_per_port) {
    constexpr int kPorts = 64;
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<sim::Device>> devices;
    std::vector<nettest::Accepter> accepters;
    for (int i = 0; i < kPorts; ++i) {
        devices.push_back(echo_device(dir.path(), "NET" + std::to_string(10 + i)));
        accepters.push_back(accepter_on(*devices.back()));
    }
    nettest::Ser2net server(accepters);
    std::string mapping;
    for (int i = 0; i < kPorts; ++i) {
        // Line i pairs COM(100 + i) with accepter i and so with device NET(10 + i): COM100 is
        // NET10, COM163 is NET73.
        mapping += "COM" + std::to_string(100 + i) + " " +
                   nettest::url(server.accepters()[static_cast<std::size_t>(i)]) + "\n";
    }
    write_mapping(dir.path(), mapping);
    std::vector<std::int32_t> ports;
    for (int i = 0; i < kPorts; ++i) {
        const std::string name = "COM" + std::to_string(100 + i);
        ports.push_back(Vakor_OpenSerialPort(name.c_str(), 115200, 0, 0, 8));
        if (ports.back() <= 0) throw std::runtime_error("cannot open " + name);
    }
    // One port alone first.
    std::vector<double> alone;
    for (int i = 0; i < calls_per_port; ++i) {
        const auto t0 = Clock::now();
        pass_once(ports[0]);
        alone.push_back(ms_between(t0, Clock::now()));
    }
    // Sized before the threads start, and each inner vector is filled by one thread only, so no
    // lock is needed; failures is shared and therefore atomic.
    std::vector<std::vector<double>> per_port(kPorts);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; the rest can be by
        // reference, as the threads are joined before any of it goes out of scope.
        threads.emplace_back([&, t] {
            for (int call = 0; call < calls_per_port; ++call) {
                // Steps of kThreads give each thread 8 ports of its own: thread 3 takes 3, 11, 19
                // and so on up to 59. No port is used by two threads.
                for (int p = t; p < kPorts; p += kThreads) {
                    const auto t0 = Clock::now();
                    if (pass_once(ports[static_cast<std::size_t>(p)]) != 0) ++failures;
                    per_port[static_cast<std::size_t>(p)].push_back(ms_between(t0, Clock::now()));
                }
            }
        });
    }
    // The join comes first: after it no call is running on a port about to be closed, and per_port
    // can be read.
    for (auto& thread : threads) thread.join();
    for (std::int32_t port : ports) Vakor_CloseSerialPort(port);
    double worst = 0;
    // The largest of the 64 medians, so that one starved port shows up where an average over all
    // ports would hide it.
    for (const auto& values : per_port) worst = std::max(worst, stats_of(values).median);
    const double one = stats_of(alone).median;
    const double ratio = one > 0 ? worst / one : 0;
    print_row("N3",
              "64 mapped ports through one ser2net, 8 threads: the worst port's median ms (" +
                  std::to_string(failures.load()) + " failed)",
              fixed(worst, 3), fixed(one, 3) + " (one port alone)", fixed(ratio, 2) + "x", "<= 2x",
              verdict(failures == 0 && ratio <= 2.0));
}

void reply_length_round_trip(const PortDir& dir, int calls) {
    auto library_device = echo_device(dir.path(), "NET3");
    auto floor_device = echo_device(dir.path(), "NET4");
    nettest::Ser2net server({accepter_on(*library_device), accepter_on(*floor_device)});
    write_mapping(dir.path(), "COM6 " + nettest::url(server.accepters()[0]) + " reply=length\n");
    const std::int32_t port = Vakor_OpenSerialPort("COM6", 115200, 0, 0, 8);
    if (port <= 0) throw std::runtime_error("cannot open the reply=length port");
    FloorClient floor(server.accepters()[1].port);
    const Bytes request = request_for(kCommand);
    std::vector<double> library_ms, floor_ms;
    int failures = 0;
    for (int i = 0; i < 3 + calls; ++i) {
        auto t0 = Clock::now();
        failures += pass_once(port) != 0;
        const double net_ms = ms_between(t0, Clock::now());
        t0 = Clock::now();
        failures += floor.exchange_by_length(request) != kReplySize;
        const double bare_ms = ms_between(t0, Clock::now());
        if (i < 3) continue;  // warm-up
        library_ms.push_back(net_ms);
        floor_ms.push_back(bare_ms);
    }
    Vakor_CloseSerialPort(port);
    const Stats lib = stats_of(library_ms), bare = stats_of(floor_ms);
    const double over = lib.median - bare.median;
    print_row("N4",
              "reply=length pass-through through ser2net (RFC 2217), median ms (" + std::to_string(calls) +
                  " calls, " + std::to_string(failures) + " failed)",
              fixed(lib.median, 3), fixed(bare.median, 3) + " (minimal client, by length)",
              signed_ms(over, 3), "within +0.1 ms", verdict(failures == 0 && over <= 0.1));
    std::printf(
        "# reply=length through ser2net: library min %.3f median %.3f p95 %.3f ms; minimal client min %.3f "
        "median %.3f p95 %.3f ms; failures %d\n",
        lib.min, lib.median, lib.p95, bare.min, bare.median, bare.p95, failures);
}

// The first `count` of the handles.
std::vector<std::int32_t> first(const std::vector<std::int32_t>& handles, int count) {
    return {handles.begin(), handles.begin() + static_cast<long>(count)};
}

void reply_length_scale(const PortDir& dir, std::chrono::milliseconds length) {
    constexpr int kPorts = 64;
    // Two banks of 64 devices, each behind its own ser2net: the ports mapped without
    // options, and the same kind of ports with reply=length.
    struct Bank {
        std::vector<std::unique_ptr<sim::Device>> devices;
        std::unique_ptr<nettest::Ser2net> server;
        std::vector<std::int32_t> handles;
    };
    Bank banks[2];
    std::string mapping;
    for (int b = 0; b < 2; ++b) {
        std::vector<nettest::Accepter> accepters;
        for (int i = 0; i < kPorts; ++i) {
            banks[b].devices.push_back(echo_device(dir.path(), "NETS" + std::to_string(b * 70 + i)));
            accepters.push_back(accepter_on(*banks[b].devices.back()));
        }
        banks[b].server = std::make_unique<nettest::Ser2net>(accepters);
        for (int i = 0; i < kPorts; ++i) {
            mapping += "COM" + std::to_string(100 + b * 70 + i) + " " +
                       nettest::url(banks[b].server->accepters()[static_cast<std::size_t>(i)]) +
                       (b == 1 ? " reply=length\n" : "\n");
        }
    }
    write_mapping(dir.path(), mapping);
    for (int b = 0; b < 2; ++b) {
        for (int i = 0; i < kPorts; ++i) {
            const std::string name = "COM" + std::to_string(100 + b * 70 + i);
            banks[b].handles.push_back(Vakor_OpenSerialPort(name.c_str(), 115200, 0, 0, 8));
            if (banks[b].handles.back() <= 0) throw std::runtime_error("cannot open " + name);
        }
    }
    const char* const letters = "abc";
    int row = 0;
    for (const int ports : {1, 8, 64}) {
        int gap_failures = 0, length_failures = 0;
        const double gap_rate = exchanges_per_second(first(banks[0].handles, ports), length, &gap_failures);
        const double length_rate = exchanges_per_second(first(banks[1].handles, ports), length, &length_failures);
        const double ratio = gap_rate > 0 ? length_rate / gap_rate : 0;
        // Through ser2net each reply takes its own few milliseconds from the serial end to
        // the network (N4's floor), so the ratio here is bounded by that, not by the gap.
        print_row(std::string("N5") + letters[row++],
                  "exchanges/s through ser2net, " + std::to_string(ports) +
                      (ports == 1 ? " port" : " ports") + ", reply=length vs none (" +
                      std::to_string(gap_failures + length_failures) + " failed)",
                  fixed(length_rate, 1) + "/s", fixed(gap_rate, 1) + "/s (no options)", fixed(ratio, 1) + "x",
                  "(reported)", gap_failures + length_failures == 0 ? "-" : "missed");
    }
    for (Bank& bank : banks) {
        for (std::int32_t handle : bank.handles) Vakor_CloseSerialPort(handle);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    if (nettest::Ser2net::program().empty()) {
        std::puts("# ser2net is not installed (scripts/deps net): the network rows are left out");
        return 0;
    }
    try {
        PortDir dir;
        round_trip_and_cpu(dir, options.quick ? 20 : 200);
        scale(dir, options.quick ? 3 : 20);
        reply_length_round_trip(dir, options.quick ? 20 : 200);
        reply_length_scale(dir, std::chrono::milliseconds(options.quick ? 300 : 3000));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_net: %s\n", e.what());
        unsetenv("VAKOR_PORTS");
        return 1;
    }
    unsetenv("VAKOR_PORTS");
    return 0;
}
