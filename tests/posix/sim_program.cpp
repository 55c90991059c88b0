// SPDX-License-Identifier: MIT
// The vakor-sim program as a child process, talked to through its link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/device.hpp"
#include "sim_support.hpp"

// Runs the simulator as a separate process and checks what a client sees: bytes on the terminal
// link or socket, text on stdout and stderr, the log, the exit status and what is left on disk.
// Sim owns one child and its files. A test starts it with options, calls wait_ready to learn the
// link's directory, opens the port there and exchanges packets through ask. The run ends by a
// signal or by an option such as --once or --count, and wait_exit collects the status before the
// log is judged.
extern char** environ;

namespace vakor::sim::test {
namespace {

namespace fs = std::filesystem;

// Builds a whole request packet: make_packet wraps the body, which is the byte 0x10 followed by
// the data. It adds five bytes (a start byte, a two-byte length, two check bytes), so a request is
// 6 bytes longer than its data: {0x01, 0x02} gives 8.
Bytes request(const Bytes& data) {
    Bytes body(data.size() + 1);
    body[0] = 0x10;
    std::copy(data.begin(), data.end(), body.begin() + 1);
    return make_packet(body);
}

// A file that can't be opened gives an empty string, so a missing log or stderr file shows up as a
// failed search in the caller, not as an error here.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A running vakor-sim: started with the given arguments, its stdout read up to the ready
// line, its log and stderr in files of a directory of its own.
class Sim {
public:
    // Returns as soon as the child is spawned, which may still be reading its options. A test has
    // to synchronise through wait_ready, wait_exit or, for a served socket, the incoming
    // connection.
    explicit Sim(std::vector<std::string> args) {
        log_ = work_.path() + "/sim.log";
        err_ = work_.path() + "/stderr";
        std::vector<std::string> argv{VAKOR_SIM_PATH, "--log", log_};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = spawn_with_stdout(std::move(argv), err_, out_);
    }
    // Kills and reaps a child that is still held, so a test that leaves early at a failed ASSERT
    // leaves neither a running process nor a zombie. After wait_exit has reaped it, pid_ is -1 and
    // there is just the descriptor to close.
    ~Sim() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // One object owns the pid and the descriptor: the destructor of a copy would kill the child
    // and close out_ under the other.
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // Reads stdout until the VAKOR_COM_DIR line; returns the directory, or "" at the end
    // of its output or after the timeout.
    std::string wait_ready(milliseconds timeout = milliseconds(10000)) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // scanned_ is the start of the first line not yet looked at, so a further call goes on
            // after the line that was returned last.
            const auto eol = stdout_.find('\n', scanned_);
            if (eol != std::string::npos) {
                const std::string line = stdout_.substr(scanned_, eol - scanned_);
                scanned_ = eol + 1;
                // The prefix is 14 characters long with its equals sign, and rfind from position 0
                // matches it at the start of the line alone.
                if (line.rfind("VAKOR_COM_DIR=", 0) == 0) return line.substr(14);
                continue;
            }
            // Asks for one byte at a time, so that nothing past the ready line is taken and
            // stdout_ ends with it. The time left is worked out afresh for each byte, so the
            // deadline covers the whole call.
            const Bytes more =
                read_n(out_, 1, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
            if (more.empty()) return {};
            stdout_.append(more.begin(), more.end());
        }
    }
    // Waits for the program to end; its exit status, or -1 (killed, or still running).
    int wait_exit(milliseconds timeout = milliseconds(10000)) {
        // Its stdout closes when it ends: wait for that rather than poll waitpid.
        while (!read_n(out_, 4096, timeout).empty()) {
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        // Once reaped, the pid may be given to another process, so the destructor must not find it
        // here.
        pid_ = -1;
        // A child ended by a signal has no exit status and gives -1. A test that expects 0 after
        // SIGTERM therefore also shows that the program catches the signal and exits by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Valid before wait_exit, which gives up the pid.
    void signal(int sig) { ::kill(pid_, sig); }
    std::string log() const { return read_file(log_); }
    std::string err() const { return read_file(err_); }
    // Holds what wait_ready has read. wait_exit reads on but drops the bytes, so output that comes
    // after the ready line isn't found here.
    const std::string& stdout_text() const { return stdout_; }
    const std::string& work() const { return work_.path(); }

private:
    TempDir work_;
    std::string log_;
    std::string err_;
    // -1 while there is no child to kill: before the spawn and after wait_exit has reaped it.
    pid_t pid_ = -1;
    int out_ = -1;
    std::string stdout_;
    std::size_t scanned_ = 0;
};

// Opens the client's end of the link. O_NOCTTY keeps the terminal from becoming the test's
// controlling one, O_NONBLOCK makes a read return when there is no data, and O_CLOEXEC keeps the
// descriptor out of programs started later. Gives -1 on failure, which the callers check.
int open_port(const std::string& dir, const std::string& name = "COM1") {
    return ::open((dir + "/" + name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// What comes back for a request, read as the library does: until the line is quiet.
Bytes ask(int fd, const Bytes& req, milliseconds first = milliseconds(2000)) {
    write_all(fd, req);
    // Waits up to first for a byte to come, then stops at a gap of 50 ms. A reply with a longer
    // pause is cut there, and its remainder stays on fd for the next read.
    return read_burst(fd, first, milliseconds(50));
}

struct ModeCase {
    const char* name;
    std::vector<std::string> args;
    Bytes data;
    // Empty when no answer is expected, which also shortens the wait for the first byte.
    Bytes reply;
};

// GoogleTest prints a parameter through this function, so a failing row shows its name.
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class SimModes : public testing::TestWithParam<ModeCase> {};

TEST_P(SimModes, AnswersAsTheOptionsSay) {
    const ModeCase& c = GetParam();
    Sim sim(c.args);
    const std::string dir = sim.wait_ready();
    ASSERT_FALSE(dir.empty()) << sim.err();
    const int fd = open_port(dir);
    ASSERT_GE(fd, 0);
    // Silence has to be waited out in full, so it gets 300 ms; the 2000 ms for a reply are used up
    // just when the reply fails to come.
    EXPECT_EQ(ask(fd, request(c.data), milliseconds(c.reply.empty() ? 300 : 2000)), c.reply);
    ::close(fd);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0);
    // A request has 6 bytes besides its data, so for Echo the log must say "#1 request (8)".
    EXPECT_NE(sim.log().find("#1 request (" + std::to_string(c.data.size() + 6) + ")"), std::string::npos)
        << sim.log();
}

// A reply is 0x01, a two-byte length with the low byte first, 0x10, a status, the data and two
// check bytes: the XOR of all bytes before them, then its complement. For Echo the length is 9 and
// 01^09^00^10^00^01^02 = 1B, with the complement E4. BadCheck ends in E8 where E9 would be right.
// BadLength claims 8 for 7 bytes, with check bytes that fit the claim.
INSTANTIATE_TEST_SUITE_P(
    Options, SimModes,
    testing::Values(
        ModeCase{"Echo", {}, {0x01, 0x02}, {0x01, 0x09, 0x00, 0x10, 0x00, 0x01, 0x02, 0x1B, 0xE4}},
        ModeCase{"Status", {"--status", "5"}, {}, {0x01, 0x07, 0x00, 0x10, 0x05, 0x13, 0xEC}},
        ModeCase{"BadCheck", {"--bad-check"}, {}, {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE8}},
        ModeCase{"BadLength", {"--bad-length"}, {}, {0x01, 0x08, 0x00, 0x10, 0x00, 0x19, 0xE6}},
        ModeCase{"Silent", {"--silent"}, {0x01}, {}},
        // A short pause stays inside one quiet-gap read.
        ModeCase{"ShortPause", {"--pause", "5"}, {}, {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9}},
        // A long one ends the read after the first 3 bytes.
        ModeCase{"LongPause", {"--pause", "300"}, {}, {0x01, 0x07, 0x00}},
        ModeCase{
            "PauseAfter", {"--pause", "300", "--pause-after", "5"}, {}, {0x01, 0x07, 0x00, 0x10, 0x00}}));

TEST(SimProgram, LongReplyAndDelay) {
    Sim sim({"--long", "--delay", "150"});
    const std::string dir = sim.wait_ready();
    ASSERT_FALSE(dir.empty()) << sim.err();
    const int fd = open_port(dir);
    ASSERT_GE(fd, 0);
    const auto t0 = Clock::now();
    write_all(fd, request({0x42}));
    // The first byte is read by itself because its arrival measures the delay; the time the other
    // 299 take must not count.
    const Bytes first = read_n(fd, 1, milliseconds(3000));
    const double waited = ms_between(t0, Clock::now());
    const Bytes rest = read_burst(fd, milliseconds(2000), milliseconds(50));
    EXPECT_GE(waited, 148.0);
    EXPECT_LE(waited, 150.0 + 500.0);
    // An ASSERT, since the lines below index into rest. It lacks the packet's first byte, so
    // rest[i] is byte i + 1 of the reply.
    ASSERT_EQ(first.size() + rest.size(), 300u);
    EXPECT_EQ(rest[0], 0x2C);  // 300 = 0x012C
    EXPECT_EQ(rest[1], 0x01);
    EXPECT_EQ(rest[4], 0x42);  // the echoed data first
    ::close(fd);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(SimProgram, PacedReplyTakesTheWireTime) {
    Sim sim({"--pace", "--frame", "8N1", "--long"});
    const std::string dir = sim.wait_ready();
    ASSERT_FALSE(dir.empty()) << sim.err();
    const int fd = open_port(dir);
    ASSERT_GE(fd, 0);
    // The speed is set on the client's end of the terminal, and the expected duration follows from
    // it; the command line gives just the frame.
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    const auto t0 = Clock::now();
    write_all(fd, request({}));
    const Bytes reply = read_n(fd, 300, milliseconds(5000));
    const double took = ms_between(t0, Clock::now());
    EXPECT_EQ(reply.size(), 300u);
    // 8N1 puts 10 bits on the wire for each byte: a start bit, 8 data bits and a stop bit.
    const double wire = 300 * 10 * 1000.0 / 9600;  // 312.5 ms
    // Allows pacing to come out 3 % short, at about 303 ms; a reply sent in one go would be far
    // below that.
    EXPECT_GE(took, wire * 0.97);
    EXPECT_LE(took, wire + 500.0);
    ::close(fd);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(SimProgram, ScriptChoosesTheReplyByTheRequestData) {
    TempDir files;
    const std::string script = files.path() + "/cases.txt";
    // The stream is a temporary that is closed at the end of this statement, so the script is
    // complete on disk before the child starts.
    std::ofstream(script) << "# one simulator, many cases\n"
                             "0102   status 5\n"
                             "03*    data AA\n"
                             "04     chunks 010700 +5 1000 16E9\n"
                             "05     chunks 010700 +300 1000 16E9\n"
                             "06     raw 010800100016E9\n"
                             "07     silent\n"
                             "08     long 280 bad-check\n";
    Sim sim({"--script", script, "--status", "9"});
    const std::string dir = sim.wait_ready();
    ASSERT_FALSE(dir.empty()) << sim.err();
    const int fd = open_port(dir);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ask(fd, request({0x01, 0x02})), (Bytes{0x01, 0x09, 0x00, 0x10, 0x05, 0x01, 0x02, 0x1E, 0xE1}));
    // 03* matches by its prefix, and data AA takes the place of the echo: 0x33 isn't in the reply.
    EXPECT_EQ(ask(fd, request({0x03, 0x33})), (Bytes{0x01, 0x08, 0x00, 0x10, 0x00, 0xAA, 0xB3, 0x4C}));
    // The 5 ms pause is shorter than the 50 ms gap, so both chunks arrive in one read.
    EXPECT_EQ(ask(fd, request({0x04})), (Bytes{0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9}));
    // The 300 ms pause ends the first read after 3 bytes. The next line has to collect the other
    // 4, or they would be taken for the answer to request 06.
    EXPECT_EQ(ask(fd, request({0x05})), (Bytes{0x01, 0x07, 0x00}));
    EXPECT_EQ(read_burst(fd, milliseconds(2000), milliseconds(50)), (Bytes{0x10, 0x00, 0x16, 0xE9}));
    // raw goes out as written: the length says 8 for 7 bytes, and the check bytes are those of
    // length 7.
    EXPECT_EQ(ask(fd, request({0x06})), (Bytes{0x01, 0x08, 0x00, 0x10, 0x00, 0x16, 0xE9}));
    EXPECT_EQ(ask(fd, request({0x07}), milliseconds(300)), Bytes{});
    const Bytes long_reply = ask(fd, request({0x08}));
    ASSERT_EQ(long_reply.size(), 280u);
    // Right check bytes are complements and XOR to 0xFF; bad-check must break that.
    EXPECT_NE(long_reply[278] ^ long_reply[279], 0xFF);
    // No rule for 09: the command line's reply.
    EXPECT_EQ(ask(fd, request({0x09})), (Bytes{0x01, 0x08, 0x00, 0x10, 0x09, 0x09, 0x19, 0xE6}));
    ::close(fd);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0);
    const std::string log = sim.log();
    EXPECT_NE(log.find("mode script line 2: status 5"), std::string::npos) << log;
    EXPECT_NE(log.find("mode script line 7: silent"), std::string::npos) << log;
    EXPECT_NE(log.find("mode default: status 9"), std::string::npos) << log;
}

TEST(SimProgram, ScriptErrorNamesTheLineAndExits2) {
    TempDir files;
    const std::string script = files.path() + "/bad.txt";
    std::ofstream(script) << "* echo\n0102 stauts 5\n";
    Sim sim({"--script", script});
    EXPECT_EQ(sim.wait_ready(), "");
    EXPECT_EQ(sim.wait_exit(), 2);
    EXPECT_NE(sim.err().find(script + ":2: unknown action 'stauts'"), std::string::npos) << sim.err();
}

struct BadArgs {
    std::vector<std::string> args;
    // Part of the text expected on stderr.
    const char* says;
};

TEST(SimProgram, BadArgumentsExit2WithAMessage) {
    // Each row is refused for one reason, for example 300 is more than a status byte holds,
    // --delay comes last without its value, and --serve rules out --name. No row may be empty, as
    // args[0] names the case in a failure.
    for (const BadArgs& c : {BadArgs{{"--status", "300"}, "--status"}, BadArgs{{"--frame", "9N1"}, "--frame"},
                             BadArgs{{"--bogus"}, "unknown option"}, BadArgs{{"--delay"}, "needs a value"},
                             BadArgs{{"--name", "a/b"}, "--name"}, BadArgs{{"extra"}, "unexpected"},
                             BadArgs{{"--serve", "unix:/x", "--name", "COM2"}, "--serve makes no link"},
                             BadArgs{{"--serve", "unix:/x", "--baud", "0"}, "--baud"}}) {
        Sim sim(c.args);
        EXPECT_EQ(sim.wait_ready(), "");
        EXPECT_EQ(sim.wait_exit(), 2) << c.args[0];
        EXPECT_NE(sim.err().find(c.says), std::string::npos) << sim.err();
    }
}

// --serve: the program plays the far end of a socket it is given (here one the test
// listens on, as QEMU's chardev sockets do), answering as usual, and makes no link.
TEST(SimProgram, ServesAGivenSocket) {
    TempDir dir;
    const std::string path = dir.path() + "/far.sock";
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
    // The socket listens before the program starts, so its connection can't come too early.
    ASSERT_EQ(::listen(listener, 1), 0);
    Sim sim({"--serve", "unix:" + path, "--once"});
    // accept4 would block for good if the program failed to start; polling first limits that to 10
    // s and shows its stderr.
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << sim.err();
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A generous first-byte wait: under ThreadSanitizer on a loaded machine the program took
    // more than 2 s to answer once, and the test then hung until ctest's timeout.
    EXPECT_EQ(ask(fd, request({0x01, 0x02}), milliseconds(10000)),
              (Bytes{0x01, 0x09, 0x00, 0x10, 0x00, 0x01, 0x02, 0x1B, 0xE4}));
    EXPECT_EQ(sim.wait_ready(), "") << "no VAKOR_COM_DIR: there is no link to name";  // reads to the end
    EXPECT_NE(sim.stdout_text().find("serving unix:" + path), std::string::npos) << sim.stdout_text();
    // fd is still open here, so it is --once that ends the program after its exchange, not a
    // hangup by the test.
    EXPECT_EQ(sim.wait_exit(), 0);
    EXPECT_NE(sim.log().find("#1 request (8)"), std::string::npos) << sim.log();
    ::close(fd);
    ::close(listener);
}

class SimStop : public testing::TestWithParam<int> {};

TEST_P(SimStop, SignalRemovesTheLinkAndTheTemporaryDirectory) {
    Sim sim({});
    const std::string dir = sim.wait_ready();
    ASSERT_FALSE(dir.empty()) << sim.err();
    EXPECT_TRUE(fs::is_symlink(dir + "/COM1"));
    // stdout_ ends with the ready line, so finding this text shows that the link was reported
    // before it.
    EXPECT_NE(sim.stdout_text().find("linked as " + dir + "/COM1"), std::string::npos) << sim.stdout_text();
    sim.signal(GetParam());
    EXPECT_EQ(sim.wait_exit(), 0);
    // symlink_status looks at the link itself. Plain exists would follow it and call a leftover
    // link gone once its terminal has been closed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/COM1")));
    EXPECT_FALSE(fs::exists(dir));
}

INSTANTIATE_TEST_SUITE_P(Signals, SimStop, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& i) {
                             // Gives "TERM" for SIGTERM, which suits a test name of letters and
                             // digits. It returns a null pointer for a number that is no signal,
                             // so the list above must hold valid ones.
                             return std::string(sigabbrev_np(i.param));
                         });

TEST(SimProgram, GivenDirectoryNameAndReadyFile) {
    TempDir dir;
    const std::string ready = dir.path() + "/ready";
    Sim sim({"--dir", dir.path(), "--name", "COM12", "--ready-file", ready});
    ASSERT_EQ(sim.wait_ready(), dir.path()) << sim.err();
    // Read straight after the ready line, so the file has to be written before that line goes out.
    EXPECT_EQ(read_file(ready), dir.path() + "\n");
    const int fd = open_port(dir.path(), "COM12");
    ASSERT_GE(fd, 0);
    // The echo of no data: 5 bytes up to the status and 2 check bytes.
    EXPECT_EQ(ask(fd, request({})).size(), 7u);
    ::close(fd);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0);
    EXPECT_TRUE(fs::is_directory(dir.path()));  // not ours to remove
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() + "/COM12")));
    EXPECT_FALSE(fs::exists(ready));
}

TEST(SimProgram, CountEndsAfterThatManyExchangesIncludingIgnoredOnes) {
    Sim sim({"--count", "2"});
    const std::string dir = sim.wait_ready();
    ASSERT_FALSE(dir.empty()) << sim.err();
    const int fd = open_port(dir);
    ASSERT_GE(fd, 0);
    Bytes bad = request({0x01});
    // Flips one bit of the last check byte; start and length stay right, so the check alone can
    // refuse the packet.
    bad.back() ^= 0x01;
    EXPECT_EQ(ask(fd, bad, milliseconds(300)), Bytes{});  // wrong check bytes: no answer
    EXPECT_EQ(ask(fd, request({0x01})).size(), 8u);
    // No signal is sent: the refused request is the first of the two exchanges and the echo the
    // second, after which the program ends by itself.
    EXPECT_EQ(sim.wait_exit(), 0);
    ::close(fd);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_NE(sim.log().find("mode ignored: wrong check bytes"), std::string::npos) << sim.log();
}

}  // namespace
}  // namespace vakor::sim::test
