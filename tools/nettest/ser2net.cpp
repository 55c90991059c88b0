// SPDX-License-Identifier: MIT
#include "nettest/ser2net.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vakor::nettest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs ser2net as a child process for tests, from a configuration generated in a temporary
// directory, and judges readiness from /proc rather than by connecting. The constructor makes the
// directory and calls start(), which picks ports and has start_once() write the configuration,
// fork, exec and poll listening() until the child holds each port. pid_ is the state they share:
// above zero it names a child not yet reaped, and stop() and kill_now() set it to -1 after waiting
// for it. restart() goes through start() again with the ports already stored in accepters_.
std::string kind_name(Kind kind) {
    return kind == Kind::Rfc2217 ? "rfc2217" : "tcp";
}

std::string url(const Accepter& a) {
    return kind_name(a.kind) + "://" + url_host(a.family) + ":" + std::to_string(a.port);
}

// write_config() also builds its YAML anchors from this name, so it has to stay free of spaces and
// YAML punctuation.
std::string accepter_name(const Accepter& a) {
    return kind_name(a.kind) + (a.nodelay ? "-nodelay" : "") + (a.family == Family::V4 ? "-v4" : "-v6");
}

// Ports stay 0, so a Ser2net given this list picks them itself. Family varies fastest: rfc2217-v4,
// rfc2217-v6, rfc2217-nodelay-v4, rfc2217-nodelay-v6, then the same for tcp.
std::vector<Accepter> every_accepter(const std::string& device) {
    std::vector<Accepter> all;
    for (const Kind kind : {Kind::Rfc2217, Kind::Tcp})
        for (const bool nodelay : {false, true})
            for (const Family family : {Family::V4, Family::V6})
                all.push_back(Accepter{kind, family, nodelay, device});
    return all;
}

std::string Ser2net::program() {
    // The override is returned without a check; a wrong path shows up later, when the exec fails
    // and the child exits with 127.
    if (const char* p = std::getenv("VAKOR_SER2NET"); p && *p) return p;
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // ser2net lives in /usr/sbin, which a user's PATH may leave out.
    path += ":/usr/sbin:/usr/local/sbin";
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An unset PATH makes the list start with a colon, which yields an empty first element.
        // Skipping it avoids testing "/ser2net" in the root directory.
        if (dir.empty()) continue;
        const std::string candidate = dir + "/ser2net";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

namespace {

// The socket inodes a process holds.
std::set<unsigned long> socket_inodes(pid_t pid) {
    std::set<unsigned long> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    // A process that has gone, or whose descriptors may not be read, counts as holding no sockets.
    if (!d) return inodes;
    while (const dirent* e = ::readdir(d)) {
        char target[64];
        const std::string link = dir + "/" + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // readlink fails on "." and "..", which are directories, and on a descriptor closed since
        // it was listed.
        if (n <= 0) continue;
        // readlink does not terminate its result; the size passed to it leaves room for this byte.
        target[n] = '\0';
        unsigned long inode = 0;
        // A socket's link reads like "socket:[12345]". Files, pipes and terminals do not match and
        // are passed over.
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    ::closedir(d);
    return inodes;
}

// A row of the kernel's table names no process, so the inode is what links a listener to the
// descriptors of its owner.
struct Listener {
    Family family;
    std::uint16_t port;
    unsigned long inode;
};

// Every listening TCP socket on a loopback address, from /proc/net/tcp and tcp6.
std::vector<Listener> loopback_listeners() {
    std::vector<Listener> out;
    for (const Family family : {Family::V4, Family::V6}) {
        std::ifstream in(family == Family::V4 ? "/proc/net/tcp" : "/proc/net/tcp6");
        const std::string loop = family == Family::V4 ? "0100007F" : "00000000000000000000000001000000";
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retrans, uid, timeout;
            unsigned long inode = 0;
            // The inode is the tenth field when a row is split at blanks; both queue sizes share
            // one field, as do the timer's two values.
            if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >>
                  inode))
                continue;
            const auto colon = local.find(':');
            // State 0A is TCP_LISTEN. A local field of 0100007F:1F90 splits at the colon into the
            // address and the hexadecimal port 1F90, which is 8080.
            if (state != "0A" || colon == std::string::npos || local.substr(0, colon) != loop) continue;
            out.push_back({family,
                           static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)),
                           inode});
        }
    }
    return out;
}

std::string accepter_line(const Accepter& a) {
    const std::string tcp = std::string(a.nodelay ? "tcp(nodelay)" : "tcp") + "," + loopback(a.family) + "," +
                            std::to_string(a.port);
    return a.kind == Kind::Rfc2217 ? "telnet(rfc2217)," + tcp : tcp;
}

}  // namespace

Ser2net::Ser2net(std::vector<Accepter> accepters, std::chrono::milliseconds timeout)
    : accepters_(std::move(accepters)), timeout_(timeout) {
    // With an empty list, listening() would report success before ser2net had done anything.
    if (accepters_.empty()) throw std::invalid_argument("ser2net: no accepter");
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vakor-ser2net.XXXXXX";
    // mkdtemp replaces the X's in place, so templ holds the real path afterwards.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("ser2net: cannot make a temporary directory");
    dir_ = templ;
    config_path_ = dir_ + "/ser2net.yaml";
    output_path_ = dir_ + "/output";
    for (auto& a : accepters_) {
        char real[PATH_MAX];
        // Symbolic links are resolved here; if realpath fails, the path stays as the caller gave
        // it.
        if (::realpath(a.device.c_str(), real)) a.device = real;
    }
    std::vector<bool> chosen(accepters_.size());
    bool any_chosen = false;
    // This has to be recorded before start() fills the ports in: afterwards a picked port looks
    // the same as one the caller set.
    for (std::size_t i = 0; i < accepters_.size(); ++i) any_chosen |= chosen[i] = accepters_[i].port == 0;
    try {
        // New free ports are worth another attempt; the caller's own ports are not.
        start(any_chosen ? 5 : 1, chosen, std::chrono::milliseconds(0));
    } catch (...) {
        // No destructor runs for an object whose constructor throws, so the directory is removed
        // here.
        fs::remove_all(dir_);
        throw;
    }
}

void Ser2net::start(int attempts, const std::vector<bool>& choose, std::chrono::milliseconds pause) {
    std::string last_error;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        {
            // Free ports: held open together so that they differ, closed just before the start.
            std::vector<Fd> held;
            // The picked number is stored in accepters_, where write_config() and listening() read
            // it.
            for (std::size_t i = 0; i < accepters_.size(); ++i)
                if (choose[i]) held.push_back(listen_loopback(accepters_[i].family, 0, &accepters_[i].port));
        }
        try {
            start_once();
            return;
        } catch (const std::runtime_error& e) {
            last_error = e.what();
            // After a timeout or a taken port the child still runs and must go before the next
            // attempt overwrites pid_. If it exited by itself, pid_ is already -1 and this does
            // nothing.
            kill_now();
            std::this_thread::sleep_for(pause);
        }
    }
    throw std::runtime_error(last_error);
}

Ser2net::~Ser2net() {
    // ser2net has to be gone before its configuration and output files are. The error_code form
    // below keeps a failed removal from throwing out of the destructor.
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

const Accepter& Ser2net::find(Kind kind, Family family, bool nodelay) const {
    for (const auto& a : accepters_)
        if (a.kind == kind && a.family == family && a.nodelay == nodelay) return a;
    throw std::out_of_range("ser2net: no accepter " + accepter_name(Accepter{kind, family, nodelay, ""}));
}

// Reads the file afresh on each call; a file that does not exist yet gives an empty string.
std::string Ser2net::output() const {
    std::ifstream in(output_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Ser2net::write_config() const {
    std::ofstream out(config_path_, std::ios::trunc);
    for (std::size_t i = 0; i < accepters_.size(); ++i) {
        const auto& a = accepters_[i];
        // The index keeps anchors distinct when accepters share kind, family and nodelay, as in
        // rfc2217-v4-0 and rfc2217-v4-1.
        out << "connection: &" << accepter_name(a) << "-" << i << "\n"
            << "  accepter: " << accepter_line(a) << "\n"
            << "  connector: serialdev," << a.device << "," << a.line << ",local\n";
    }
    if (!out) throw std::runtime_error("ser2net: cannot write " + config_path_);
}

void Ser2net::start_once() {
    const std::string prog = program();
    if (prog.empty()) throw std::runtime_error("ser2net: not installed (scripts/deps net)");
    write_config();
    // Appending keeps the output of earlier attempts and of runs before a restart.
    const int out = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || null < 0) throw std::runtime_error("ser2net: cannot open its output file");
    std::vector<std::string> args{prog, "-n", "-d", "-c", config_path_};
    // These pointers lead into args, which must stay unchanged until the exec. Building the array
    // before the fork keeps allocation out of the child.
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to the exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; the changed
        // parent pid reveals that case.
        if (::getppid() != parent) ::_exit(127);
        // A caller that blocks or ignores SIGINT for itself (a program waiting in sigwait) must
        // not pass that on: ser2net stops on SIGINT.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::syscall(SYS_close_range, 3U, ~0U, 0U);  // the test's own descriptors (a pty master...) stay out
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(null);
    if (pid < 0) throw std::runtime_error("ser2net: fork failed");
    pid_ = pid;

    const auto deadline = Clock::now() + timeout_;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the child, so its number may be reused; clearing it keeps
            // kill_now() from signalling a stranger.
            pid_ = -1;
            throw std::runtime_error("ser2net exited before it listened:\n" + output());
        }
        if (listening()) return;
        if (Clock::now() > deadline)
            throw std::runtime_error("ser2net did not listen within " + std::to_string(timeout_.count()) +
                                     " ms:\n" + output());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// False means not yet, so start_once() keeps polling; a port held by another process throws, since
// waiting would not free it.
bool Ser2net::listening() const {
    // Listeners first: a socket ser2net makes in between is then in its descriptors too.
    const auto listeners = loopback_listeners();
    const auto ours = socket_inodes(pid_);
    bool all = true;
    for (const auto& a : accepters_) {
        bool found = false;
        for (const auto& l : listeners) {
            if (l.family != a.family || l.port != a.port) continue;
            if (!ours.count(l.inode))
                throw std::runtime_error("ser2net: port " + std::to_string(a.port) + " on " +
                                         loopback(a.family) + " is taken by another process");
            found = true;
        }
        // The loop goes on past a missing listener, so a taken port further down the list is still
        // noticed.
        all = all && found;
    }
    return all;
}

void Ser2net::pause() {
    // The guard is essential: kill with pid -1 would signal every process the user is allowed to
    // signal.
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void Ser2net::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void Ser2net::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    ::kill(pid_, SIGCONT);  // a stopped server acts on the SIGINT only once it runs again
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    int status = 0;
    // waitpid gives 0 while the child runs; its pid or an error ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
}

// SIGKILL also ends a stopped process, so no SIGCONT is needed before the blocking wait.
void Ser2net::kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// With every choose flag false the ports stay as they were, so URLs handed out earlier remain
// valid. The pauses between attempts add up to at most 500 ms.
void Ser2net::restart() {
    stop();
    // Its ports are its own: a short pause covers a listener that the old process's exit has
    // not yet released.
    start(5, std::vector<bool>(accepters_.size(), false), std::chrono::milliseconds(100));
}

}  // namespace vakor::nettest
