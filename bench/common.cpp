// SPDX-License-Identifier: MIT
#include "common.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "sim/line.hpp"

namespace vakor::bench {

PortDir::PortDir() {
    char pattern[] = "/tmp/vakor-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
    setenv("VAKOR_COM_DIR", path_.c_str(), 1);
}

PortDir::~PortDir() {
    unsetenv("VAKOR_COM_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<sim::Chunk> echo_reply(const Bytes& request) {
    Bytes body;
    body.reserve(request.size());
    body.push_back(0x10);
    body.push_back(0x00);
    for (std::size_t i = 4; i + 2 < request.size(); ++i) body.push_back(request[i]);
    return {sim::Chunk{0, sim::make_packet(body)}};
}

std::unique_ptr<sim::Device> echo_device(const std::string& dir, const std::string& name) {
    auto device = std::make_unique<sim::Device>(dir, name);
    device->set_responder(echo_reply);
    return device;
}

Bytes request_for(const std::string& hex) {
    auto digit = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        return 0;
    };
    Bytes body{0x10};
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i + 1 < hex.size()) {
            body.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
        } else {
            body.push_back(digit(hex[i]));
        }
    }
    return sim::make_packet(body);
}

int open_bare(const std::string& link) {
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!sim::make_raw(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::ppoll(&p, 1, nullptr, nullptr) < 0 && errno != EINTR) return false;
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    }
    return true;
}

namespace {
timespec timespec_of(Clock::duration d) {
    if (d < Clock::duration::zero()) d = Clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}
}  // namespace

std::size_t bare_exchange(int fd, const std::uint8_t* request, std::size_t size, std::uint8_t* reply,
                          std::size_t capacity, int limit_ms) {
    constexpr auto gap = std::chrono::milliseconds(50);
    if (size > 0 && !write_all(fd, request, size)) return 0;
    const auto limit = Clock::now() + std::chrono::milliseconds(limit_ms);
    std::size_t got = 0;
    Clock::time_point last{};
    while (got < capacity) {
        const auto now = Clock::now();
        const auto deadline = got > 0 ? last + gap : limit;
        if (now >= deadline) break;
        pollfd p{fd, POLLIN, 0};
        const timespec left = timespec_of(deadline - now);
        const int ready = ::ppoll(&p, 1, &left, nullptr);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        if ((p.revents & POLLIN) == 0) break;  // hung up
        const ssize_t n = ::read(fd, reply + got, capacity - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            last = Clock::now();
        } else if (n == 0 || errno != EAGAIN) {
            break;
        }
    }
    return got;
}

}  // namespace vakor::bench
