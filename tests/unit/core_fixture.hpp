// SPDX-License-Identifier: MIT
// The fixture of the core's unit tests: a fresh fake platform per test, and a check
// after each test that no port handle or event was left open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fake_platform.hpp"

namespace vakor::fake {

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override { fake().reset(); }
    void TearDown() override {
        EXPECT_EQ(fake().open_events(), 0u) << "an event was left open";
        EXPECT_EQ(fake().open_ports(), 0u) << "a port handle was left open";
    }
    static Platform& fake() { return Platform::get(); }

    // Opens a fake port directly (not through the library) for tests of later steps.
    static std::int32_t open_fake_port() {
        HANDLE h = sys::CreateFileA("COM1", 0, 0, nullptr, 0, 0, nullptr);
        return sys::handle_to_int(h);
    }
    static void close_fake_port(std::int32_t port) { sys::CloseHandle(sys::handle_from_int(port)); }
};

}  // namespace vakor::fake
