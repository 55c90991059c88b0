// SPDX-License-Identifier: MIT
// Long runs (registered with VAKOR_FULL_TESTS, label soak): many opens and closes, many
// pass-throughs on many threads, with no growth in descriptors or resident memory.
#include "fault_load.hpp"
#include "platform/posix/handles.hpp"

namespace vakor::test {
namespace {

// Far below what a leak of even one small heap block per call would add over 10,000 calls
// (at least 32 bytes each: 320 KiB), above the noise of the test's own output.
constexpr long kRssSlackKib = 64;

// Under a sanitizer the allocator keeps freed memory in quarantine, so resident memory grows
// with the test's own allocations: there LeakSanitizer checks for leaks instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

void expect_no_growth(long rss_before) {
    const long growth = resident_kib() - rss_before;
    ::testing::Test::RecordProperty("rss_growth_kib", static_cast<int>(growth));
    if (!kSanitized) {
        EXPECT_LE(growth, kRssSlackKib) << "resident memory grew from " << rss_before << " KiB";
    }
}

TEST_F(FaultTest, TenThousandOpenCloseCyclesLeaveNothingBehind) {
    sim::Device device(dir_, "COM1");
    auto cycle = [] {
        const std::int32_t port = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
        return port > 0 && Vakor_CloseSerialPort(port) == 0;
    };
    // The first pass through the handle table touches its pages (static storage, counted once).
    for (std::size_t i = 0; i < posix::kPortSlots + 100; ++i) ASSERT_TRUE(cycle());
    const int descriptors = open_descriptors();
    const long rss = resident_kib();

    int failed = 0;
    for (int i = 0; i < 10000; ++i) failed += cycle() ? 0 : 1;

    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(descriptors_back_to(descriptors));
    expect_no_growth(rss);
}

TEST_F(FaultTest, TenThousandPassThroughsOnSixteenThreadsLeaveNothingBehind) {
    std::vector<std::unique_ptr<EchoLine>> devices;
    for (int i = 1; i <= 16; ++i)
        devices.push_back(std::make_unique<EchoLine>(dir_, "COM" + std::to_string(i)));
    const std::vector<std::int32_t> ports = open_ports(16);
    EXPECT_EQ(run_pass_throughs(ports, 8), 0);  // warm-up: threads, the devices' first replies
    const int descriptors = open_descriptors();
    const long rss = resident_kib();

    EXPECT_EQ(run_pass_throughs(ports, 10000 / 16), 0);

    EXPECT_TRUE(descriptors_back_to(descriptors));
    expect_no_growth(rss);
    close_ports(ports);
}

}  // namespace
}  // namespace vakor::test
