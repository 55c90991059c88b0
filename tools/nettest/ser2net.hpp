// SPDX-License-Identifier: MIT
// Debian's ser2net as a test fixture: run in the foreground (`ser2net -n -d -c FILE`) with a
// configuration of our own, each accepter on 127.0.0.1 or ::1 at a free port, its serial end a
// device path the caller gives (a pseudo-terminal slave, played by vakor-sim or by a
// sim::Device in the test's own process).
//
// The constructor returns once every accepter listens (checked in /proc: a listening socket
// at that address and port held by this ser2net, so that no test ever connects to a server
// that is not ready or to someone else's). The destructor stops ser2net (SIGINT, then
// SIGKILL), and ser2net also dies with the thread that started it (PR_SET_PDEATHSIG), so no
// ser2net outlives a test that crashed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "nettest/sockets.hpp"

namespace vakor::nettest {

enum class Kind { Rfc2217, Tcp };

struct Accepter {
    Kind kind = Kind::Rfc2217;
    Family family = Family::V4;
    bool nodelay = false;  // ser2net's own TCP_NODELAY on the connection (its default: Nagle on)
    std::string device;    // the serial end: a terminal's path
    std::string line = "9600n81";
    std::uint16_t port = 0;  // 0: a free port, filled in once ser2net listens
};

std::string kind_name(Kind kind);  // "rfc2217" or "tcp"
// The URL a mapping line gives for the accepter: "rfc2217://127.0.0.1:PORT", "tcp://[::1]:PORT".
std::string url(const Accepter& accepter);
// A short name for logs and the program's output: "rfc2217-v4", "tcp-nodelay-v6", ...
std::string accepter_name(const Accepter& accepter);

// Every kind on one device: RFC 2217 and raw TCP, each with and without nodelay, on
// 127.0.0.1 and on ::1 (eight accepters). They share the device: one client at a time.
std::vector<Accepter> every_accepter(const std::string& device);

class Ser2net {
public:
    // Throws std::runtime_error (with ser2net's output) when ser2net is missing or does not
    // listen on every accepter within the timeout; a port that another process took in the
    // meantime is given up and a new one tried.
    explicit Ser2net(std::vector<Accepter> accepters,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    const std::vector<Accepter>& accepters() const { return accepters_; }
    // The first accepter of that kind, family and nodelay; throws std::out_of_range.
    const Accepter& find(Kind kind, Family family, bool nodelay = false) const;
    pid_t pid() const { return pid_; }
    const std::string& config_path() const { return config_path_; }
    // What ser2net printed so far (stdout and stderr).
    std::string output() const;

    void pause();   // SIGSTOP: the server stops reading; its kernel still acknowledges
    void resume();  // SIGCONT
    // SIGINT, and SIGKILL when it has not exited within 2 s. A no-op
    // when it is not running.
    void stop();
    // Starts it again with the same configuration and ports, and waits until it listens;
    // throws as the constructor does.
    void restart();
    bool running() const { return pid_ > 0; }

    // The path of the ser2net program: $VAKOR_SER2NET, else "ser2net" on PATH; empty when
    // there is none.
    static std::string program();

private:
    // Up to `attempts` starts, each with new free ports for the accepters `choose` marks, and
    // `pause` after a failed one; throws the last failure.
    void start(int attempts, const std::vector<bool>& choose, std::chrono::milliseconds pause);
    void start_once();  // one attempt; throws when ser2net exits or a port is taken
    bool listening() const;
    void kill_now();  // after a failed start: SIGKILL, no grace
    void write_config() const;

    std::vector<Accepter> accepters_;
    std::chrono::milliseconds timeout_;
    std::string dir_;
    std::string config_path_;
    std::string output_path_;
    pid_t pid_ = -1;
};

}  // namespace vakor::nettest
