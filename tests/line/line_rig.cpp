// SPDX-License-Identifier: MIT
// The rig's tools, on the drivers where it has them: its trace shows what the chip was
// programmed with, a held line keeps the library's bytes from the far end until it is
// released, and an unplugged adapter's node goes away and comes back.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "line_fixture.hpp"
#include "rig.hpp"

namespace vakor::line {
namespace {

std::string listed(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += "\n  " + line;
    return lines.empty() ? " (none)" : out;
}

TEST_F(LineTest, TraceShowsWhatTheChipWasProgrammedWith) {
    if (driver().oracle == nullptr) GTEST_SKIP() << "the rig has no trace of " << driver().name << "'s chip";
    open({9600, "8N1"});
    Rig& rig = Rig::instance();
    const int first = rig.mark();
    ASSERT_EQ(Vakor_SetSerialPortPara(port(), "Frame", "7E2"), 0);
    const int second = rig.mark();
    ASSERT_EQ(Vakor_SetSerialPortPara(port(), "Baud", "19200"), 0);
    const std::vector<std::string> both = rig.trace_since(first);
    const std::vector<std::string> after = rig.trace_since(second);
    const std::vector<std::string> framed = driver().oracle({9600, 7, 'E', 2});
    for (const std::string& line : framed)
        EXPECT_NE(std::find(both.begin(), both.end(), line), both.end()) << line << " in" << listed(both);
    // What only the new rate shows comes after the second mark, and only there: the trace
    // is lined up with the steps. (A chip may show the old rate once more on the way: the
    // 8250 writes the line control register before the divisor.)
    for (const std::string& line : driver().oracle({19200, 7, 'E', 2})) {
        if (std::find(framed.begin(), framed.end(), line) != framed.end()) continue;
        const auto seen = std::count(after.begin(), after.end(), line);
        EXPECT_GE(seen, 1) << line << " in" << listed(after);
        EXPECT_EQ(std::count(both.begin(), both.end(), line), seen)
            << line << " before the second mark:" << listed(both);
    }
}

TEST_F(LineTest, HeldLineKeepsTheBytesFromTheFarEndUntilReleased) {
    if (driver().hold_link == nullptr) GTEST_SKIP() << "the rig cannot hold " << driver().name;
    open({115200, "8N1"});
    Rig& rig = Rig::instance();
    ASSERT_TRUE(rig.hold(driver().hold_link));
    const Bytes sent = {0x01, 0x02, 0x03, 0x00, 0xFF, 0x7E};
    transmit(sent);  // a few bytes: the UART hands them over, the relay keeps them
    EXPECT_FALSE(far().wait_received(1, 300ms)) << "bytes reached the far end through a held line";
    ASSERT_TRUE(rig.release(driver().hold_link));
    ASSERT_TRUE(far().wait_received(sent.size(), 5s))
        << far().received().size() << " bytes after the release";
    EXPECT_EQ(far().received(), sent);
}

TEST_F(LineTest, UnpluggedAdapterGoesAwayAndComesBack) {
    if (driver().unplug_link == nullptr) GTEST_SKIP() << "the rig cannot unplug " << driver().name;
    Rig& rig = Rig::instance();
    const std::string node = ends().lib;
    ASSERT_TRUE(exists(node)) << node;
    ASSERT_TRUE(rig.unplug(driver().unplug_link));
    const bool gone = wait_for_node(node, false, 3s);
    ASSERT_TRUE(rig.plug(driver().unplug_link));
    EXPECT_TRUE(gone) << node << " still there 3 s after the unplug";
    ASSERT_TRUE(wait_for_node(node, true, 10s)) << node << " not back 10 s after the plug";
    // Back as before: the node opens (for the non-root user too: it is dialout's again),
    // and bytes reach the far end.
    open({9600, "8N1"});
    const Bytes sent = {0x01, 0x06, 0x00, 0x10, 0x17, 0xE8};
    transmit(sent);
    ASSERT_TRUE(far().wait_received(sent.size(), 5s));
    EXPECT_EQ(far().received(), sent);
}

}  // namespace
}  // namespace vakor::line
