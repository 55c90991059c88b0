// SPDX-License-Identifier: MIT
// The whole library through its interface, on a pseudo-terminal with the test device:
// a temporary VAKOR_COM_DIR per test, the device linked in it as COM1, the port open.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "VakorDLL.h"
#include "descriptors.hpp"
#include "sim/device.hpp"

namespace vakor::test {

using Clock = std::chrono::steady_clock;
using sim::Bytes;
using sim::Chunk;
using sim::Reply;
using sim::Trigger;
using namespace std::chrono_literals;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A reply played as soon as the device has it, without waiting for a request.
inline Reply at_once(std::vector<Chunk> chunks) {
    Reply r;
    r.trigger = Trigger::Now;
    r.chunks = std::move(chunks);
    return r;
}

// The device's answer to the next request packet, in pieces.
inline Reply on_request(std::vector<Chunk> chunks) {
    Reply r;
    r.trigger = Trigger::Packet;
    r.chunks = std::move(chunks);
    return r;
}

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        descriptors_before_ = open_descriptors();
        char pattern[] = "/tmp/vakor-lib-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("VAKOR_COM_DIR", dir_.c_str(), 1);
        device_ = std::make_unique<sim::Device>(dir_, "COM1");
        port_ = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
        ASSERT_GT(port_, 0) << "open COM1 in " << dir_;
    }
    void TearDown() override {
        if (port_ > 0) {
            Vakor_SetSerialPortPara(port_, "Timeout", "2500");  // the process-wide value, as loaded
            Vakor_CloseSerialPort(port_);
        }
        device_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        // Every port the case opened is closed again, and no call left a descriptor behind.
        EXPECT_TRUE(descriptors_back_to(descriptors_before_)) << "a descriptor was left open";
    }

    void set_timeout(const char* ms) { ASSERT_EQ(Vakor_SetSerialPortPara(port_, "Timeout", ms), 0); }
    std::string get(const char* name, std::int32_t port = 0) {
        char value[VAKOR_PARA_SIZE];
        const std::int32_t r = Vakor_GetSerialPortPara(port ? port : port_, name, value);
        return r == 0 ? std::string(value) : "error " + std::to_string(r);
    }
    // A receive on a port where nothing arrives: checks that it times out, returns how long
    // it took in milliseconds.
    double timed_out_receive_ms(std::int32_t port = 0) {
        std::uint8_t buffer[4];
        const auto start = Clock::now();
        EXPECT_EQ(Vakor_Receive(port ? port : port_, buffer, sizeof buffer), VAKOR_E_TIMEOUT);
        return ms_since(start);
    }
    // Waits until the device has played everything queued, so that its bytes are on the line.
    void settle() { ASSERT_TRUE(device_->wait_idle(2s)); }

    std::string dir_;
    std::unique_ptr<sim::Device> device_;
    std::int32_t port_ = 0;
    int descriptors_before_ = 0;
};

}  // namespace vakor::test
