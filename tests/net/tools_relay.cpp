// SPDX-License-Identifier: MIT
// The relay: forwards both ways, logs decoded, holds back what its rules say, passes an end
// and a reset on. The server here is a listening socket of the test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "nettest/relay.hpp"

namespace vakor::nettest::test {
namespace {

using namespace telnet;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Fractional milliseconds on the steady clock, so limits such as 495.0 are compared without
// rounding and a change of wall time does not disturb them.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A client connected through a relay to a server socket the test holds.
struct Through {
    // Builds the chain from the far end back: listen_loopback writes the port it got into
    // server_port, the relay is given that port, and the client then connects to the relay's own
    // port. A failed connection leaves client or server empty instead of throwing, so each test
    // asserts both before it uses them.
    explicit Through(bool telnet, Family family = Family::V4)
        : listener(listen_loopback(family, 0, &server_port)), relay(family, server_port, telnet, family) {
        client = connect_loopback(family, relay.port());
        // Accepts only once the client is connected; without a client nothing might ever arrive
        // here, and the accept could wait for good.
        if (client) server = Fd(::accept(listener.get(), nullptr, nullptr));
    }
    // Must stay declared before listener and relay. Members are initialised in this order, so a
    // later place would set the port back to 0 after listen_loopback had filled it in.
    std::uint16_t server_port = 0;
    Fd listener;
    Relay relay;
    Fd client, server;
};

TEST(Relay, ForwardsBothWaysOnBothFamiliesAndLogsDecoded) {
    for (const Family family : {Family::V4, Family::V6}) {
        SCOPED_TRACE(loopback(family));
        Through t(true, family);
        ASSERT_TRUE(t.client && t.server);
        // Seven wire bytes: a three-byte negotiation, two plain data bytes and a doubled 0xFF.
        // They decode to the three data bytes 01 02 FF, the count the log line below gives.
        const Bytes up{IAC, WILL, COM_PORT, 0x01, 0x02, IAC, IAC};
        ASSERT_TRUE(send_all(t.client.get(), up));
        EXPECT_EQ(receive_some(t.server.get(), up.size(), 2000), up);
        // 9600 is 0x2580, so be32 gives 00 00 25 80; the command byte is 1 + 100 = 101, logged as
        // 65.
        const Bytes down = com_port(SET_BAUDRATE + SERVER_OFFSET, be32(9600));
        ASSERT_TRUE(send_all(t.server.get(), down));
        EXPECT_EQ(receive_some(t.client.get(), down.size(), 2000), down);
        // The receiver got the wire bytes unchanged, while data() keeps the decoded stream: no
        // negotiation, and one 0xFF for the pair.
        EXPECT_EQ(t.relay.data(Direction::ToServer), (Bytes{1, 2, 0xFF}));
        const std::string log = t.relay.log_text();
        EXPECT_NE(log.find("#1 > open"), std::string::npos) << log;
        EXPECT_NE(log.find("> 7 bytes FF FB 2C 01 02 FF FF | IAC WILL COM-PORT-OPTION; data (3) 01 02 FF"),
                  std::string::npos)
            << log;
        EXPECT_NE(
            log.find(
                "< 10 bytes FF FA 2C 65 00 00 25 80 FF F0 | SB COM-PORT-OPTION SERVER SET-BAUDRATE 9600"),
            std::string::npos)
            << log;
        EXPECT_TRUE(
            t.relay.url().rfind(family == Family::V4 ? "rfc2217://127.0.0.1:" : "rfc2217://[::1]:", 0) == 0);
    }
}

// hold_from counts data bytes after decoding: an IAC IAC is one, commands none.
struct HoldCase {
    const char* name;
    bool telnet;
    Bytes reply;
    // Offset in decoded data bytes at which the hold begins.
    std::size_t at;
    std::size_t passes;  // wire bytes that arrive before the hold ends
};

// In the doubled case, data bytes 0 and 1 are FF and 5, which take three wire bytes, so the hold
// at 2 starts at the second pair. In the notification case the 7 is data byte 0 and the seven-byte
// subnegotiation after it adds none, so 1 + 7 = 8 wire bytes pass before the 8 is held.
const HoldCase hold_cases[] = {
    {"raw_at_3", false, {1, 9, 0, 0x10, 0, 1, 2}, 3, 3},
    {"telnet_doubled_ff_counts_once", true, {IAC, IAC, 5, IAC, IAC, 6}, 2, 3},
    {"telnet_notification_is_not_data", true, {7, IAC, SB, COM_PORT, 107, 0, IAC, SE, 8, 9}, 1, 8},
};

class RelayHold : public testing::TestWithParam<HoldCase> {};

TEST_P(RelayHold, BytesFromTheOffsetOnWaitTheDuration) {
    const auto& c = GetParam();
    Through t(c.telnet);
    ASSERT_TRUE(t.client && t.server);
    // The rule has to be in place before the server sends, or the reply could pass before it
    // applies.
    t.relay.hold_from(Direction::ToClient, c.at, milliseconds(500));
    const auto start = Clock::now();
    ASSERT_TRUE(send_all(t.server.get(), c.reply));
    const Bytes first = receive_some(t.client.get(), c.passes, 3000);
    EXPECT_LT(ms_since(start), 450.0) << "the bytes before the offset pass at once";
    EXPECT_EQ(first, Bytes(c.reply.begin(), c.reply.begin() + static_cast<std::ptrdiff_t>(c.passes)));
    const Bytes rest = receive_some(t.client.get(), c.reply.size() - first.size(), 3000);
    // The 5 ms below the 500 ms hold allow for small timing differences between the relay and this
    // clock.
    EXPECT_GE(ms_since(start), 495.0);
    EXPECT_EQ(rest, Bytes(c.reply.begin() + static_cast<std::ptrdiff_t>(c.passes), c.reply.end()));
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayHold, testing::ValuesIn(hold_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Relay, ADelayedChunkKeepsTheOrderAndAStallHoldsEverything) {
    Through t(false);
    ASSERT_TRUE(t.client && t.server);
    t.relay.delay_chunk(Direction::ToServer, 0, milliseconds(300));
    auto start = Clock::now();
    ASSERT_TRUE(send_all(t.client.get(), Bytes{1, 2}));
    // Gives the relay time to read the first two bytes by themselves. Sent back to back, TCP could
    // deliver all three in one read, and there would be no second chunk to overtake the first.
    std::this_thread::sleep_for(milliseconds(30));
    ASSERT_TRUE(send_all(t.client.get(), Bytes{3}));  // the second chunk waits behind the first
    // Had the second chunk gone ahead, it would come first.
    EXPECT_EQ(receive_some(t.server.get(), 3, 3000), (Bytes{1, 2, 3}));
    EXPECT_GE(ms_since(start), 295.0);

    t.relay.stall(Direction::ToClient, milliseconds(250));
    start = Clock::now();
    ASSERT_TRUE(send_all(t.server.get(), Bytes{4, 5}));
    EXPECT_EQ(receive_some(t.client.get(), 2, 3000), (Bytes{4, 5}));
    EXPECT_GE(ms_since(start), 245.0);
}

TEST(Relay, AnEndAndAResetArePassedOn) {
    {
        Through t(false);
        ASSERT_TRUE(t.client && t.server);
        ::shutdown(t.server.get(), SHUT_WR);
        std::uint8_t b;
        EXPECT_EQ(::recv(t.client.get(), &b, 1, 0), 0);  // end of stream, after the relay passed it on
    }
    {
        Through t(false);
        ASSERT_TRUE(t.client && t.server);
        close_with_reset(t.server);
        std::uint8_t b;
        // Cleared first, so that the ECONNRESET checked below can only come from this recv.
        errno = 0;
        EXPECT_EQ(::recv(t.client.get(), &b, 1, 0), -1);
        EXPECT_EQ(errno, ECONNRESET);
        bool logged = false;
        for (const auto& e : t.relay.log()) logged = logged || e.what == LogEntry::What::Reset;
        EXPECT_TRUE(logged) << t.relay.log_text();
    }
}

TEST(Relay, ResetAllResetsBothSides) {
    Through t(false);
    ASSERT_TRUE(t.client && t.server);
    // One byte goes the whole way first, which shows that the relay has joined both connections
    // before it is told to reset them. Reading it also leaves no pending data that the server's
    // recv could return instead of the error.
    ASSERT_TRUE(send_all(t.client.get(), Bytes{1}));
    ASSERT_EQ(receive_some(t.server.get(), 1, 2000), Bytes{1});
    t.relay.reset_all();
    std::uint8_t b;
    errno = 0;
    EXPECT_EQ(::recv(t.client.get(), &b, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    errno = 0;
    EXPECT_EQ(::recv(t.server.get(), &b, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

}  // namespace
}  // namespace vakor::nettest::test
