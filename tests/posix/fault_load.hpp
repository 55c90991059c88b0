// SPDX-License-Identifier: MIT
// Many ports at once: a device per port that answers every request with status 0 and its
// data, and threads that each run pass-throughs on a port of their own.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_fixture.hpp"
#include "sim/device.hpp"

namespace vakor::test {

// The reply a device gives to a request: command code, status 0, the request's data.
inline Bytes echo_reply(const Bytes& request) {
    const std::size_t data = request.size() > 6 ? request.size() - 6 : 0;
    Bytes body(2 + data, 0x00);
    body[0] = 0x10;
    for (std::size_t i = 0; i < data; ++i) body[2 + i] = request[4 + i];
    return sim::make_packet(body);
}

class Devices {
public:
    Devices(const std::string& dir, int count) {
        for (int i = 1; i <= count; ++i) {
            devices_.push_back(std::make_unique<sim::Device>(dir, "COM" + std::to_string(i)));
            devices_.back()->set_responder([](const Bytes& request) {
                return std::vector<sim::Chunk>{{0, echo_reply(request)}};
            });
        }
    }

private:
    std::vector<std::unique_ptr<sim::Device>> devices_;
};

// The same answers from a device that keeps no record of its traffic and allocates nothing
// once running (the test device logs every exchange, which would hide a leak of the
// library's in resident memory over thousands of calls).
class EchoLine {
public:
    EchoLine(const std::string& dir, const std::string& name)
        : line_(dir, name), thread_([this] { run(); }) {}
    ~EchoLine() {
        stop_ = true;
        thread_.join();
    }
    EchoLine(const EchoLine&) = delete;
    EchoLine& operator=(const EchoLine&) = delete;

private:
    void run() {
        std::uint8_t in[512];
        std::size_t have = 0;
        while (!stop_.load()) {
            pollfd p{line_.master(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t got = read(line_.master(), in + have, sizeof in - have);
            if (got <= 0) continue;
            have += static_cast<std::size_t>(got);
            // Cut whole requests out of what came: 0x01, a length of 6..255, the rest.
            for (;;) {
                std::size_t start = 0;
                while (start < have && in[start] != 0x01) ++start;
                std::memmove(in, in + start, have - start);
                have -= start;
                if (have < 3) break;
                const std::size_t length = in[1] | std::size_t{in[2]} << 8;
                if (length < 6 || length > 255) {
                    std::memmove(in, in + 1, --have);
                    continue;
                }
                if (have < length) break;
                answer(in, length);
                std::memmove(in, in + length, have - length);
                have -= length;
            }
        }
    }
    // Status 0 and the request's data, with the check bytes.
    void answer(const std::uint8_t* request, std::size_t length) {
        std::uint8_t out[260];
        const std::size_t data = length - 6;
        const std::size_t size = data + 7;
        out[0] = 0x01;
        out[1] = static_cast<std::uint8_t>(size);
        out[2] = 0x00;
        out[3] = 0x10;
        out[4] = 0x00;
        std::memcpy(out + 5, request + 4, data);
        std::uint8_t a = 0;
        for (std::size_t i = 0; i < size - 2; ++i) a ^= out[i];
        out[size - 2] = a;
        out[size - 1] = static_cast<std::uint8_t>(a ^ 0xFF);
        // A reply that does not go out shows as a failed pass-through.
        [[maybe_unused]] const ssize_t sent = write(line_.master(), out, size);
    }

    BareLine line_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs `each` pass-throughs on each port, one thread per port, every thread with data of
// its own (the thread's index and a counter), and counts the calls whose result, length or
// reply was not the expected one.
inline int run_pass_throughs(const std::vector<std::int32_t>& ports, int each) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < ports.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                char text[5];
                std::snprintf(text, sizeof text, "%02X%02X", static_cast<unsigned>(t),
                              static_cast<unsigned>(i & 0xFF));
                std::int32_t length = 4;
                std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
                const std::int32_t r = Vakor_PassThroughCmd(ports[t], &length, text, reply);
                const Bytes expected = sim::make_packet(
                    {0x10, 0x00, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i & 0xFF)});
                if (r != VAKOR_OK || length != static_cast<std::int32_t>(expected.size()) ||
                    !std::equal(expected.begin(), expected.end(), reply)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    return wrong.load();
}

inline std::vector<std::int32_t> open_ports(int count) {
    std::vector<std::int32_t> ports;
    for (int i = 1; i <= count; ++i) {
        ports.push_back(Vakor_OpenSerialPort(("COM" + std::to_string(i)).c_str(), 115200, 0, 0, 8));
        EXPECT_GT(ports.back(), 0) << "COM" << i;
    }
    return ports;
}

inline void close_ports(const std::vector<std::int32_t>& ports) {
    for (const std::int32_t port : ports) EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
}

}  // namespace vakor::test
