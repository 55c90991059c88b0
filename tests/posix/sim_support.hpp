// SPDX-License-Identifier: MIT
// Helpers shared by the test device's tests: a temporary directory, reading a pty slave
// with deadlines, and starting a program with its output on a pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vakor::sim::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class TempDir {
public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "vakor-sim-test.XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = t;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Starts argv[0] with argv, its stdout on a pipe whose read end (close-on-exec) is returned
// in `out`, its stderr into the file `err_path` (created or emptied; /dev/null when empty).
// Returns the child's pid. Throws std::runtime_error when the program cannot be started.
inline pid_t spawn_with_stdout(std::vector<std::string> argv, const std::string& err_path, int& out) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
    if (err_path.empty())
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = 0;
    const int r = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipe_fds[1]);
    if (r != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("posix_spawn " + argv[0]);
    }
    out = pipe_fds[0];
    return pid;
}

// Reads until n bytes have come or the timeout has run out; returns what came.
inline std::vector<std::uint8_t> read_n(int fd, std::size_t n, milliseconds timeout) {
    std::vector<std::uint8_t> out;
    const auto deadline = Clock::now() + timeout;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
        std::uint8_t buf[4096];
        const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// Reads what arrives until nothing has come for `gap` after the last byte (or, before the
// first byte, for `first`).
inline std::vector<std::uint8_t> read_burst(int fd, milliseconds first, milliseconds gap) {
    std::vector<std::uint8_t> out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>((out.empty() ? first : gap).count()));
        if (r <= 0) return out;
        std::uint8_t buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.insert(out.end(), buf, buf + n);
    }
}

inline void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("write failed");
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
        }
    }
}

inline double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace vakor::sim::test
