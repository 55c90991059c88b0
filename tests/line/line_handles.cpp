// SPDX-License-Identifier: MIT
// Handle values a caller gets wrong. Where pointers are 32 bits (armhf) every handle value
// is also a port number a caller can pass, the library's own pooled events too (from
// 0x1000, handles.hpp): a stray close naming one, from another thread while a transfer
// waits on it, must be refused and leave the transfer alone. On 64 bits the same numbers
// name nothing at all, and are refused all the same.
#include <atomic>
#include <thread>
#include <vector>

#include "line_fixture.hpp"
#include "platform/posix/handles.hpp"

namespace vakor::line {
namespace {

// The event handles' range where pointers are 32 bits.
constexpr std::int32_t kFirstEvent = 0x1000;
constexpr auto kEvents = static_cast<std::int32_t>(posix::kEventSlots);
static_assert(sizeof(void*) > 4 || posix::kFirstEventHandle == kFirstEvent);

TEST_F(LineTest, StrayClosesNeverReachTheEventOfAWaitingReceive) {
    open({9600, "8N1"});
    set_timeout(400);
    std::uint8_t buffer[16];
    ASSERT_EQ(Vakor_Receive(port(), buffer, sizeof buffer), VAKOR_E_TIMEOUT);  // nothing comes

    std::atomic<bool> done{false};
    std::vector<std::int32_t> accepted;  // values whose close did not fail with -1020
    int rounds = 0;
    std::thread stray([&] {
        while (!done.load()) {
            for (std::int32_t value = kFirstEvent; value < kFirstEvent + kEvents; ++value) {
                if (Vakor_CloseSerialPort(value) != VAKOR_E_INVALID_HANDLE) accepted.push_back(value);
            }
            ++rounds;
        }
    });
    const std::int32_t waited = Vakor_Receive(port(), buffer, sizeof buffer);
    done.store(true);
    stray.join();
    EXPECT_EQ(waited, VAKOR_E_TIMEOUT) << "the receive's event was closed under it";
    EXPECT_TRUE(accepted.empty()) << accepted.size() << " closes accepted, the first naming " << accepted.front();
    EXPECT_GT(rounds, 0);

    // The pool is whole: the next transfers get their events and end as they should.
    const Bytes sent = {0x10, 0x20, 0x30};
    far().queue([&] {
        sim::Reply r;
        r.trigger = sim::Trigger::Now;
        r.chunks.push_back({0, sent});
        return r;
    }());
    EXPECT_EQ(receive(sent.size(), 5s), sent);
    transmit(sent);
    EXPECT_TRUE(far().wait_received(sent.size(), 5s));
}

}  // namespace
}  // namespace vakor::line
