// SPDX-License-Identifier: MIT
// The vakor-nettest program as scripts use it: ready lines, the work, a clean stop on SIGTERM,
// and its refusals of bad arguments (an address off the loopback among them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "../posix/sim_support.hpp"
#include "nettest/ser2net.hpp"
#include "sim/device.hpp"
#include "sim/replies.hpp"

extern char** environ;

namespace vakor::nettest::test {
namespace {

using namespace telnet;

// vakor-nettest as a child: its stdout read up to READY into NAME=VALUE pairs.
class Program {
public:
    // The program's path goes first as argv[0], and the arguments follow. The descriptor for its
    // stdout is handed to out_, which owns it from then on.
    explicit Program(const std::vector<std::string>& args) {
        std::vector<std::string> argv{VAKOR_NETTEST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        int out = -1;
        pid_ = sim::test::spawn_with_stdout(std::move(argv), "", out);
        out_ = Fd(out);
    }
    ~Program() {
        // A test that fails early leaves the child running, so it is killed and reaped here. The
        // check matters: after wait() pid_ is -1, and kill(-1, SIGKILL) would signal every process
        // the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Reads lines until READY or the end; false when READY never came.
    bool ready() {
        for (;;) {
            std::string line;
            if (!read_line(line)) return false;
            if (line == "READY") return true;
            // Splits at the first '=', so a value may contain more of them. Lines without one are
            // skipped.
            const auto eq = line.find('=');
            if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    bool read_line(std::string& line) {
        for (;;) {
            // One read may bring several lines, so the buffer is searched before waiting for more,
            // and what follows the newline stays for the next call.
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            pollfd pfd{out_.get(), POLLIN, 0};
            // The 10 s limit applies to each wait for output, not to the whole line. A timeout, an
            // error and the end of the output all return false.
            if (::poll(&pfd, 1, 10000) <= 0) return false;
            char b[4096];
            const ssize_t n = ::read(out_.get(), b, sizeof b);
            if (n <= 0) return false;
            buffer_.append(b, static_cast<std::size_t>(n));
        }
    }
    // SIGTERM, then the exit status (-1: it did not exit normally within 10 s).
    int stop() {
        ::kill(pid_, SIGTERM);
        return wait();
    }
    int wait() {
        // 1000 tries 10 ms apart make the 10 s. WNOHANG keeps a child that hangs from blocking the
        // test.
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Once reaped, the process id may be given to another process, so it is forgotten
                // here and the destructor leaves it alone. After a timeout it is kept, and the
                // destructor kills the child.
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10000);
        }
        return -1;
    }
    std::string rest() {
        std::string all = buffer_, line;
        while (read_line(line)) all += line + "\n";
        return all;
    }
    std::map<std::string, std::string> values;

private:
    pid_t pid_ = -1;
    Fd out_;
    std::string buffer_;
};

std::uint16_t port_of(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
}

TEST(NettestProgram, Ser2netServesTheDeviceAndStopsWithIt) {
    if (Ser2net::program().empty()) GTEST_SKIP() << "ser2net is not installed (scripts/deps net)";
    sim::test::TempDir temp;
    const std::string& dir = temp.path();
    {
        // The program is declared after the device and so is destroyed before it, and both are
        // gone before the temporary directory that holds the device's path.
        sim::Device device(dir, "COM1");
        device.set_responder([](const sim::Bytes& r) { return sim::build_reply({}, sim::parse_request(r)); });
        Program p({"ser2net", "--device", dir + "/COM1", "--accepter", "tcp-nodelay-v6", "--ready-file",
                   dir + "/ready"});
        ASSERT_TRUE(p.ready());
        ASSERT_EQ(p.values.count("tcp-nodelay-v6"), 1u);
        EXPECT_EQ(p.values.size(), 2u) << "the one accepter asked for and the pid";
        EXPECT_TRUE(std::filesystem::exists(dir + "/ready"));
        const std::string url = p.values["tcp-nodelay-v6"];
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(url.rfind("tcp://[::1]:", 0), 0u) << url;
        Fd fd = connect_loopback(Family::V6, port_of(url));
        ASSERT_TRUE(fd);
        const Bytes request = sim::make_packet({0x10, 7});
        ASSERT_TRUE(send_all(fd.get(), request));
        EXPECT_EQ(receive_some(fd.get(), 9, 3000), sim::make_packet({0x10, 0, 7}));
        // Taken while the program still runs, to check below that stopping it also ended its
        // ser2net child.
        const pid_t ser2net = static_cast<pid_t>(std::stol(p.values["SER2NET_PID"]));
        EXPECT_EQ(p.stop(), 0);
        errno = 0;
        // Signal 0 delivers nothing and only asks whether the process exists. A child that had
        // ended but was not yet reaped would still be found, so ESRCH also shows that it was
        // reaped.
        EXPECT_EQ(::kill(ser2net, 0), -1);
        EXPECT_EQ(errno, ESRCH);
        EXPECT_FALSE(std::filesystem::exists(dir + "/ready"));
    }
}

TEST(NettestProgram, RelayLogsToItsFileAndHoldsBytes) {
    sim::test::TempDir temp;
    const std::string& dir = temp.path();
    std::uint16_t port = 0;
    // Port 0 lets the system choose a free port, which is written to port for the relay's --to
    // argument.
    Fd listener = listen_loopback(Family::V4, 0, &port);
    // The rule holds what goes to the client, from data byte 2 on, for 500 ms. Of 01 02 03 04 the
    // first two bytes pass at once and the other two wait.
    Program p({"relay", "--to", "tcp://127.0.0.1:" + std::to_string(port), "--log", dir + "/log", "--hold",
               "client:2:500"});
    ASSERT_TRUE(p.ready());
    Fd client = connect_loopback(Family::V4, port_of(p.values["relay"]));
    ASSERT_TRUE(client);
    Fd server(::accept(listener.get(), nullptr, nullptr));
    // The clock starts before the send, so the time measured covers the whole hold. The limits of
    // 450 and 495 ms leave some room for scheduling and rounding.
    const auto start = std::chrono::steady_clock::now();
    auto ms = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    ASSERT_TRUE(send_all(server.get(), Bytes{1, 2, 3, 4}));
    EXPECT_EQ(receive_some(client.get(), 2, 3000), (Bytes{1, 2}));
    EXPECT_LT(ms(), 450.0);
    EXPECT_EQ(receive_some(client.get(), 2, 3000), (Bytes{3, 4}));
    EXPECT_GE(ms(), 495.0);
    // The relay is stopped before its log file is read, so nothing is still being written to it.
    EXPECT_EQ(p.stop(), 0);
    std::ifstream in(dir + "/log");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("#1 < 4 bytes 01 02 03 04 | data (4) 01 02 03 04"), std::string::npos)
        << log.str();
}

TEST(NettestProgram, HostileReportsItsCountsAtTheEnd) {
    Program p({"hostile", "none", "--listen", "v6"});
    ASSERT_TRUE(p.ready());
    Fd fd = connect_loopback(Family::V6, port_of(p.values["hostile"]));
    ASSERT_TRUE(fd);
    // Takes the 21 bytes of the server's opening off the stream, so that what is read later can be
    // compared with the reply alone.
    EXPECT_EQ(receive_some(fd.get(), 21, 2000).size(), 21u);
    ASSERT_TRUE(send_all(fd.get(), negotiation(DO, SGA)));
    ASSERT_TRUE(send_all(fd.get(), negotiation(DO, SGA)));  // a second reply to WILL SGA
    // A request answered means the negotiations sent before it were handled.
    ASSERT_TRUE(send_all(fd.get(), sim::make_packet({0x10})));
    const Bytes reply = sim::make_packet({0x10, 0});
    Bytes got;
    // The reply may come in pieces, so up to 50 reads of 100 ms collect it, about 5 s at most. The
    // bytes are compared undecoded, so an answer to either DO SGA ahead of the reply would fail
    // the test.
    for (int i = 0; i < 50 && got.size() < reply.size(); ++i) {
        const Bytes b = receive_some(fd.get(), 64, 100);
        got.insert(got.end(), b.begin(), b.end());
    }
    EXPECT_EQ(got, reply);
    EXPECT_EQ(p.stop(), 0);
    // The counts are printed only as the program ends, so its output is read after stop().
    const std::string out = p.rest();
    EXPECT_NE(out.find("connections=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("max-replies=2\n"), std::string::npos) << out;
}

struct BadArgs {
    // Becomes the end of the test's name, where gtest accepts only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> args;
};

class NettestProgramBadArgs : public testing::TestWithParam<BadArgs> {};

TEST_P(NettestProgramBadArgs, ExitWithStatusTwo) {
    Program p(GetParam().args);
    // ready() returns false here when the output ends without READY.
    EXPECT_FALSE(p.ready());
    // Uses wait() and not stop(): the program has to exit by itself, and a SIGTERM could hide that
    // it was still running.
    EXPECT_EQ(p.wait(), 2);
}

// The relay's bad rule comes with a loopback target, so that the refusal is due to the rule and
// not to the address.
INSTANTIATE_TEST_SUITE_P(
    Cases, NettestProgramBadArgs,
    testing::Values(BadArgs{"no_command", {}}, BadArgs{"unknown_command", {"proxy"}},
                    BadArgs{"ser2net_without_device", {"ser2net"}},
                    BadArgs{"unknown_accepter", {"ser2net", "--device", "/dev/null", "--accepter", "udp-v4"}},
                    BadArgs{"relay_off_the_loopback", {"relay", "--to", "tcp://192.0.2.7:4001"}},
                    BadArgs{"relay_bad_rule", {"relay", "--to", "tcp://127.0.0.1:1", "--hold", "up:1:2"}},
                    BadArgs{"hostile_unknown_mode", {"hostile", "polite"}},
                    BadArgs{"port_without_one_accepter",
                            {"ser2net", "--device", "/dev/null", "--port", "4001"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vakor::nettest::test
