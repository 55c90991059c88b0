// SPDX-License-Identifier: MIT
// The call trace's destinations on POSIX, each in a process of its own (the trace reads
// VAKOR_TRACE once per process): the file it creates and appends to, whole lines from many
// threads, and the destinations it refuses. The driver program (trace_driver.cpp) makes the
// calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string g_driver = VAKOR_TRACE_DRIVER;  // the driver program, from the build

struct DriverRun {
    int status = -1;  // the exit status, or -1 when it did not exit normally
    std::string err;  // what it wrote on stderr
};

// Runs the driver with VAKOR_TRACE set to value (unset when null), its stderr captured.
DriverRun run_driver(const char* value, const std::vector<std::string>& args) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "VAKOR_TRACE=", 12) != 0) env_text.emplace_back(*e);
    }
    if (value != nullptr) env_text.push_back(std::string("VAKOR_TRACE=") + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text = {g_driver};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    DriverRun run;
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, g_driver.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
            run.err.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(pipe_fds[0]);
    return run;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every line: the UTC time to the microsecond, pid:tid, then what the line is about.
const std::regex kStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z \d+:\d+ .*)");
const std::regex kHeader(R"(^.* \d+:\d+ trace of VakorDll 1\.0\.0, pid \d+$)");
const std::regex kVersionLine(R"(^.* Vakor_GetDllVersion -> "VakorDll 1\.0\.0" \(\d+\.\d{3} ms\)$)");
const std::regex kOpenLine(
    R"(^.* Vakor_OpenSerialPort name="N{64}"\.\.\. baud=9600 parity=0 stop_bits=0 data_bits=8 -> -1053 VAKOR_E_PORT_NAME \(\d+\.\d{3} ms\)$)");

class TraceOutput : public ::testing::Test {
protected:
    vakor::sim::test::TempDir temp_;
    const fs::path dir_{temp_.path()};
};

TEST_F(TraceOutput, CreatesTheFileWithMode0600AndAppendsAHeaderAndALinePerCall) {
    const fs::path file = dir_ / "trace.log";
    const mode_t old_mask = umask(0);  // the library's own mode, not the umask's, is seen
    const DriverRun first = run_driver(file.c_str(), {"calls"});
    umask(old_mask);
    EXPECT_EQ(first.status, 0) << "a result or errno changed: " << first.err;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const DriverRun second = run_driver(file.c_str(), {"calls"});
    EXPECT_EQ(second.status, 0);
    const std::vector<std::string> lines = lines_of(read_file(file));
    ASSERT_EQ(lines.size(), 6u) << read_file(file);
    for (std::size_t run = 0; run < 2; ++run) {  // each run appended its own three lines
        EXPECT_TRUE(std::regex_match(lines[run * 3], kHeader)) << lines[run * 3];
        EXPECT_TRUE(std::regex_match(lines[run * 3 + 1], kVersionLine)) << lines[run * 3 + 1];
        EXPECT_NE(lines[run * 3 + 2].find(" Vakor_OpenSerialPort name=\"COM0\" "), std::string::npos);
        EXPECT_NE(lines[run * 3 + 2].find(" -> -1053 VAKOR_E_PORT_NAME ("), std::string::npos);
    }
    EXPECT_TRUE(first.err.empty()) << first.err;  // a file was asked for: nothing on stderr
}

TEST_F(TraceOutput, ThreadsRacingAtTheFirstCallShareOneFileAndWriteWholeLines) {
    const fs::path file = dir_ / "threads.log";
    constexpr int kThreads = 8, kCalls = 200;
    const DriverRun run =
        run_driver(file.c_str(), {"threads", std::to_string(kThreads), std::to_string(kCalls)});
    EXPECT_EQ(run.status, 0) << "3: a result changed; 4: the file was not open exactly once\n" << run.err;
    const std::vector<std::string> lines = lines_of(read_file(file));
    ASSERT_EQ(lines.size(), 1u + kThreads * kCalls);
    EXPECT_TRUE(std::regex_match(lines[0], kHeader)) << lines[0];
    int versions = 0, opens = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (std::regex_match(lines[i], kVersionLine)) {
            ++versions;
        } else if (std::regex_match(lines[i], kOpenLine)) {
            ++opens;
        } else {
            ADD_FAILURE() << "line " << i << " is not whole: " << lines[i];
            break;
        }
    }
    EXPECT_EQ(versions, kThreads * kCalls / 2);
    EXPECT_EQ(opens, kThreads * kCalls / 2);
}

TEST_F(TraceOutput, StderrGetsTheSameLines) {
    const DriverRun run = run_driver("stderr", {"calls"});
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), 3u) << run.err;
    EXPECT_TRUE(std::regex_match(lines[0], kHeader)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], kVersionLine)) << lines[1];
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kStamp)) << line;
}

// A destination the trace refuses: the calls still give their results with errno as they
// left it, nothing appears on stderr, and what the path names is left as it was.
struct Refused {
    const char* name;
    // Makes what the path names and returns the path (relative to the test's directory when
    // it has no leading '/'); check says whether it was left alone.
    std::function<std::string(const fs::path& dir)> make;
    std::function<void(const fs::path& dir)> check;
};
std::ostream& operator<<(std::ostream& os, const Refused& c) {
    return os << c.name;
}

class TraceRefuses : public TraceOutput, public ::testing::WithParamInterface<Refused> {};

TEST_P(TraceRefuses, MeansNoTraceAndLeavesTheTargetAlone) {
    const std::string value = GetParam().make(dir_);
    const DriverRun run = run_driver(value.c_str(), {"calls"});
    EXPECT_EQ(run.status, 0) << "a result or errno changed";
    EXPECT_TRUE(run.err.empty()) << run.err;
    GetParam().check(dir_);
}

void expect_only(const fs::path& dir, std::vector<std::string> names) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(found, names);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TraceRefuses,
    ::testing::Values(
        Refused{"unopenable_path", [](const fs::path& d) { return (d / "missing" / "trace.log").string(); },
                [](const fs::path& d) { expect_only(d, {}); }},
        Refused{"a_directory", [](const fs::path& d) { return d.string() + "/"; },
                [](const fs::path& d) { expect_only(d, {}); }},
        Refused{"symbolic_link",
                [](const fs::path& d) {
                    std::ofstream(d / "target").flush();
                    fs::create_symlink(d / "target", d / "link");
                    return (d / "link").string();
                },
                [](const fs::path& d) { EXPECT_EQ(fs::file_size(d / "target"), 0u); }},
        Refused{"dangling_symbolic_link",
                [](const fs::path& d) {
                    fs::create_symlink(d / "made-by-the-link", d / "link");
                    return (d / "link").string();
                },
                [](const fs::path& d) { expect_only(d, {"link"}); }},
        Refused{"neither_keyword_nor_path", [](const fs::path&) { return std::string("trace.log"); },
                [](const fs::path&) { EXPECT_FALSE(fs::exists("trace.log")); }},
        Refused{"debug_is_windows_only", [](const fs::path&) { return std::string("debug"); },
                [](const fs::path&) {}},
        Refused{"empty", [](const fs::path&) { return std::string(); }, [](const fs::path&) {}}));

// A FIFO with a reader, so that opening it for writing would succeed: refused after the open
// by its type, so the reader gets nothing.
TEST_F(TraceOutput, RefusesAFifo) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const DriverRun run = run_driver(fifo.c_str(), {"calls"});
    EXPECT_EQ(run.status, 0);
    char byte = 0;
    EXPECT_EQ(read(reader, &byte, 1), 0) << "the FIFO got data";  // 0: no data, no writer left
    close(reader);
}

// A terminal device: a pseudo-terminal's slave, whose master sees anything written to it.
TEST_F(TraceOutput, RefusesADevice) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    // Held open here, so that the master reads EAGAIN rather than EIO when nothing came.
    const int held = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const DriverRun run = run_driver(slave.c_str(), {"calls"});
    EXPECT_EQ(run.status, 0);
    fcntl(master, F_SETFL, O_NONBLOCK);
    char byte = 0;
    EXPECT_EQ(read(master, &byte, 1), -1) << "the terminal got data";
    close(held);
    close(master);
}

}  // namespace
