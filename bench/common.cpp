#include "common.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "sim/line.hpp"

namespace vakor::bench {

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--out" && i + 1 < argc) {
            options.out = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--out DIR]\n", argv[0]);
            std::exit(2);
        }
    }
    return options;
}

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

double thread_cpu_us() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

Stats stats_of(std::vector<double> values) {
    Stats s;
    s.count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    // Nearest rank: the smallest value with at least q of the values at or below it.
    auto rank = [&](double q) {
        const auto r = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
        return values[std::clamp<std::size_t>(r, 1, values.size()) - 1];
    };
    s.median = values.size() % 2 == 1 ? values[values.size() / 2]
                                      : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2.0;
    s.p95 = rank(0.95);
    s.min = values.front();
    s.max = values.back();
    double sum = 0;
    for (double v : values) sum += v;
    s.mean = sum / static_cast<double>(values.size());
    return s;
}

void print_row(const std::string& key, const std::string& what, const std::string& figure,
               const std::string& floor, const std::string& ratio, const std::string& target,
               const std::string& verdict_text) {
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", key.c_str(), what.c_str(), figure.c_str(), floor.c_str(),
                ratio.c_str(), target.c_str(), verdict_text.c_str());
    std::fflush(stdout);
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string signed_ms(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%+.*f", decimals, value);
    return buf;
}

void write_data(const Options& options, const std::string& name, const std::string& text) {
    if (options.out.empty()) return;
    std::ofstream file(options.out + "/" + name);
    file << text;
}

}  // namespace vakor::bench
