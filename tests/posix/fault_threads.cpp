// SPDX-License-Identifier: MIT
// Eight ports on eight threads doing pass-throughs at once (run under ThreadSanitizer by
// the sanitizer stage): every call gets its own device's answer.
#include "fault_load.hpp"

namespace vakor::test {
namespace {

TEST_F(FaultTest, EightPortsOnEightThreadsEachGetTheirOwnReplies) {
    Devices devices(dir_, 8);
    const std::vector<std::int32_t> ports = open_ports(8);
    EXPECT_EQ(run_pass_throughs(ports, 25), 0);
    close_ports(ports);
}

}  // namespace
}  // namespace vakor::test
