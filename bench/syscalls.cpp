// SPDX-License-Identifier: MIT
// The system calls of a pass-through, for scripts/bench to count with strace. Two roles, in
// two processes, so that the device's own system calls stay out of the count:
//   --serve DIR [--seconds S]  a device answering 2 ms after the request (as a real device
//                              takes a moment: the reply then never waits before the
//                              read starts, however much strace slows the caller), linked as DIR/COM1; prints
//                              "ready" when it is there, ends at SIGTERM or after S seconds
//                              (default 120). Where ser2net is installed, a second such
//                              device behind it (RFC 2217, 127.0.0.1), mapped as COM7 in
//                              DIR/ports (for VAKOR_PORTS)
//   --client N [NAME]          opens NAME (default COM1; VAKOR_COM_DIR, VAKOR_PORTS), makes
//                              one pass-through to warm up, then N more between two thread
//                              renames (markers in a trace), and closes the port
//   --bare N                   the same with the bare ppoll loop on the pty itself: the floor
// scripts/bench runs the client under `strace -c -f` with N = 0 and N = 100: the difference
// over 100 is the count per pass-through, with the open, close and start-up taken out.
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "VakorDLL.h"
#include "common.hpp"
#ifdef VAKOR_BENCH_NET
#include "nettest/ser2net.hpp"
#endif

using namespace vakor::bench;

namespace {

int serve(const std::string& dir, int seconds) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the device thread starts: it inherits the mask
    const auto answer_late = [](const Bytes& request) {
        auto chunks = echo_reply(request);
        chunks.front().pause_ms = 2;
        return chunks;
    };
    auto device = echo_device(dir, "COM1");
    device->set_responder(answer_late);
#ifdef VAKOR_BENCH_NET
    std::unique_ptr<vakor::sim::Device> net_device;
    std::unique_ptr<vakor::nettest::Ser2net> server;
    if (!vakor::nettest::Ser2net::program().empty()) {
        net_device = echo_device(dir, "NET1");
        net_device->set_responder(answer_late);
        vakor::nettest::Accepter accepter;
        accepter.kind = vakor::nettest::Kind::Rfc2217;
        accepter.nodelay = true;
        accepter.device = net_device->slave_path();
        server = std::make_unique<vakor::nettest::Ser2net>(std::vector<vakor::nettest::Accepter>{accepter});
        std::ofstream(dir + "/ports") << "COM7 " << vakor::nettest::url(server->accepters()[0]) << "\n";
    }
#endif
    std::printf("ready\n");
    std::fflush(stdout);
    const timespec limit{seconds, 0};
    sigtimedwait(&stop, nullptr, &limit);  // a signal or the time limit: either way, end cleanly
    return 0;
}

int client(int calls, const char* name) {
    const std::int32_t port = Vakor_OpenSerialPort(name, 115200, 0, 0, 8);
    if (port <= 0) {
        std::fprintf(stderr, "bench_syscalls: cannot open %s (%d)\n", name, port);
        return 1;
    }
    std::uint8_t reply[VAKOR_REPLY_SIZE];
    int failures = 0;
    for (int i = 0; i < 1 + calls; ++i) {
        if (i == 1) prctl(PR_SET_NAME, "vakor-calls");
        std::int32_t length = 4;
        if (Vakor_PassThroughCmd(port, &length, "0102", reply) != 0) ++failures;
    }
    prctl(PR_SET_NAME, "vakor-done");
    Vakor_CloseSerialPort(port);
    if (failures > 0) {
        std::fprintf(stderr, "bench_syscalls: %d pass-throughs failed\n", failures);
        return 1;
    }
    return 0;
}

int bare(int calls) {
    const char* dir = std::getenv("VAKOR_COM_DIR");
    const int fd = dir != nullptr ? open_bare(std::string(dir) + "/COM1") : -1;
    if (fd < 0) {
        std::fprintf(stderr, "bench_syscalls: cannot open COM1 in VAKOR_COM_DIR\n");
        return 1;
    }
    const Bytes request = request_for("0102");
    std::uint8_t reply[VAKOR_REPLY_SIZE];
    int failures = 0;
    for (int i = 0; i < 1 + calls; ++i) {
        if (i == 1) prctl(PR_SET_NAME, "vakor-calls");
        if (bare_exchange(fd, request.data(), request.size(), reply, sizeof reply) != request.size() + 1)
            ++failures;
    }
    prctl(PR_SET_NAME, "vakor-done");
    ::close(fd);
    return failures > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) {
        const int seconds = argc >= 5 && std::strcmp(argv[3], "--seconds") == 0 ? std::atoi(argv[4]) : 120;
        return serve(argv[2], seconds > 0 ? seconds : 120);
    }
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--client") == 0) {
        return client(std::atoi(argv[2]), argc == 4 ? argv[3] : "COM1");
    }
    if (argc == 3 && std::strcmp(argv[1], "--bare") == 0) return bare(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: %s --serve DIR [--seconds S] | --client N [NAME] | --bare N\n", argv[0]);
    return 2;
}
