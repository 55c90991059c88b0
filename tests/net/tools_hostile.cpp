// SPDX-License-Identifier: MIT
// The misbehaving RFC 2217 server, mode by mode, driven by a client written in the test, and
// its count of replies per request (which must see a second reply when there is one).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "nettest/hostile.hpp"
#include "sim/device.hpp"

namespace vakor::nettest::test {
namespace {

using namespace telnet;
using K = Event::Kind;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const Bytes request_packet = sim::make_packet({0x10, 0x0D, 0x02});  // data 0D 02
// The reply repeats the request's data after a zero byte. The data holds 0D, a carriage return,
// which the test without binary mode needs: there it must come back followed by a NUL.
const Bytes reply_packet = sim::make_packet({0x10, 0x00, 0x0D, 0x02});
// A scripted client: sends bytes, decodes what comes back.
struct Client {
    // A gtest ASSERT cannot be used in a constructor, so a failed connection shows only in fd,
    // which a test can check before it goes on.
    explicit Client(const HostileServer& server, Family family = Family::V4)
        : fd(connect_loopback(family, server.port())) {}
    Fd fd;
    // Kept for the life of the connection, because a read may end in the middle of a telnet
    // sequence and the next one must carry on from there.
    Decoder decoder;
    std::vector<Event> events;
    // Counts raw bytes as received, before decoding, so negotiations and doubled FFs count in
    // full. Only read() adds to it.
    std::size_t wire = 0;

    // A failed ASSERT here returns from send() alone. The test is marked as failed but carries on
    // with its next line.
    void send(const Bytes& b) { ASSERT_TRUE(send_all(fd.get(), b)); }
    // Reads for `ms` (or until n wire bytes), decoding.
    void read(int ms, std::size_t n = SIZE_MAX) {
        const Bytes b = receive_some(fd.get(), n, ms);
        wire += b.size();
        decoder.feed(b.data(), b.size(), events);
    }
    // Sends a request and reads until its reply has come (at most 5 s): the server handles what
    // it gets in order, so everything sent before has been handled too.
    void sync(const Bytes& expected_reply) {
        // The packet is escaped so that an FF inside it would not be taken for the start of a
        // telnet command.
        send(escape(request_packet));
        // Running out of time is not reported here: sync just returns, and the caller's own checks
        // on events or data have to fail. Only the tail of the data is compared, so data received
        // earlier does no harm.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline && !ends_with(data(), expected_reply)) read(100);
    }
    static bool ends_with(const Bytes& b, const Bytes& tail) {
        // The size is compared first because b.end() - tail.size() would point before the start of
        // b if the tail were longer.
        return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - tail.size());
    }
    bool has(const Event& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
    // Joins the data events in order and skips the commands between them, since one reply may be
    // spread over several events, as when it arrives byte by byte.
    Bytes data() const {
        Bytes d;
        for (const auto& e : events)
            if (e.kind == K::Data) d.insert(d.end(), e.bytes.begin(), e.bytes.end());
        return d;
    }
};

Event neg(std::uint8_t verb, std::uint8_t option) {
    return {K::Negotiation, verb, option, {}};
}
// The value starts with the command byte and its parameters follow, so a server's answer is
// written with SERVER_OFFSET already added to the command.
Event cp(const Bytes& value) {
    return {K::Sub, SB, COM_PORT, value};
}

// Accepts three of the server's opening requests: WILL COM_PORT answers its DO, WILL BINARY its DO
// BINARY, and DO BINARY its WILL BINARY. Sending a negotiation twice would count as a second
// reply.
const Bytes client_hello = [] {
    Bytes b;
    for (const auto& n : {negotiation(WILL, COM_PORT), negotiation(WILL, BINARY), negotiation(DO, BINARY)})
        b.insert(b.end(), n.begin(), n.end());
    return b;
}();

TEST(HostileServer, WellBehavedOffersAnswersAndPlaysTheDevice) {
    for (const Family family : {Family::V4, Family::V6}) {
        SCOPED_TRACE(loopback(family));
        HostileServer server(Misbehaviour::None, family);
        Client c(server, family);
        ASSERT_TRUE(c.fd);
        // The server's opening is 21 bytes, seven negotiations of three bytes each. Asking for
        // just that many ends the read as soon as they are in, not after the full 3 s.
        c.read(3000, 21);
        EXPECT_TRUE(c.has(neg(DO, COM_PORT)) && c.has(neg(WILL, BINARY)) && c.has(neg(DO, BINARY)));
        c.send(client_hello);
        c.send(com_port(SET_BAUDRATE, be32(19200)));
        c.send(com_port(SET_DATASIZE, {4}));  // not a size: no answer, as ser2net
        c.send(com_port(PURGE_DATA, {1}));
        c.sync(reply_packet);
        EXPECT_TRUE(c.has(cp({NOTIFY_MODEMSTATE + SERVER_OFFSET, 0})));
        // 19200 is 0x4B00, sent as the four bytes 00 00 4B 00.
        EXPECT_TRUE(c.has(cp({SET_BAUDRATE + SERVER_OFFSET, 0, 0, 0x4B, 0})));
        EXPECT_TRUE(c.has(cp({PURGE_DATA + SERVER_OFFSET, 1})));
        // Finding no answer proves something only because sync has returned: the size request went
        // out before the packet, so it has been handled by now.
        for (const auto& e : c.events)
            EXPECT_FALSE(e.kind == K::Sub && e.bytes[0] == SET_DATASIZE + SERVER_OFFSET);
        EXPECT_EQ(c.data(), reply_packet);
        EXPECT_EQ(server.max_replies(), 1u);  // the hello replied once to each offer
        EXPECT_EQ(server.data(), request_packet);
        // An unanswered request still takes its place in the list, so index 1 is the refused data
        // size, with an empty answer.
        ASSERT_EQ(server.com_port_exchanges().size(), 3u);
        EXPECT_TRUE(server.com_port_exchanges()[1].answer.empty());
        EXPECT_TRUE(server.url().find(url_host(family)) != std::string::npos);
    }
}

TEST(HostileServer, CountsASecondReplyToOneRequest) {
    HostileServer server(Misbehaviour::None);
    Client c(server);
    c.read(3000, 21);
    c.send(negotiation(WILL, COM_PORT));
    c.send(negotiation(WILL, COM_PORT));  // the same reply again to the one DO COM-PORT-OPTION
    c.sync(reply_packet);
    EXPECT_EQ(server.max_replies(), 2u);
}

TEST(HostileServer, SilentSendsNothingAndAnswersNothing) {
    HostileServer server(Misbehaviour::Silent);
    Client c(server);
    c.send(client_hello);
    c.send(com_port(SET_BAUDRATE, be32(9600)));
    // sync cannot be used here, as no reply would ever end it. With no byte count given, the read
    // listens for the whole 300 ms.
    c.read(300);
    EXPECT_EQ(c.wire, 0u);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HostileServer, WrongValuesAnswerEverySetWithAnotherValue) {
    HostileServer server(Misbehaviour::WrongValues);
    Client c(server);
    c.read(3000, 21);
    c.send(client_hello);
    // Each entry already begins with its command byte, so it goes through sub() and not
    // com_port(). The baud rate 00 00 25 80 is 9600.
    const Bytes asked[] = {
        {SET_BAUDRATE, 0, 0, 0x25, 0x80}, {SET_DATASIZE, 7}, {SET_PARITY, 2}, {SET_STOPSIZE, 2}};
    for (const auto& a : asked) c.send(sub(COM_PORT, a));
    c.sync(reply_packet);
    const auto exchanges = server.com_port_exchanges();
    ASSERT_EQ(exchanges.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(com_port_name(asked[i][0]));
        ASSERT_FALSE(exchanges[i].answer.empty());
        EXPECT_EQ(exchanges[i].answer[0], asked[i][0] + SERVER_OFFSET);
        // The first byte is the command, checked above, so only the values after it are compared.
        EXPECT_NE(Bytes(exchanges[i].answer.begin() + 1, exchanges[i].answer.end()),
                  Bytes(asked[i].begin() + 1, asked[i].end()));
        EXPECT_TRUE(c.has(cp(exchanges[i].answer)));
    }
}

TEST(HostileServer, FloodSendsThousandsOfRequestsAndCountsEachReply) {
    HostileServer server(Misbehaviour::Flood);
    Client c(server);
    // The opening's 21 bytes, then 20 rounds of 256 options with 2 requests each, 3 bytes apiece:
    // 21 + 30720 = 30741 bytes, or 10247 requests.
    c.read(2000, 7 * 3 + 20 * 256 * 2 * 3);
    std::size_t requests = 0;
    for (const auto& e : c.events) requests += e.kind == K::Negotiation;
    EXPECT_EQ(requests, 7u + 20 * 256 * 2);
    // One refusal for each request about option 200: twenty WILLs, twenty refusals.
    Bytes refusals;
    for (int i = 0; i < 20; ++i) {
        const auto n = negotiation(DONT, 200);
        refusals.insert(refusals.end(), n.begin(), n.end());
    }
    c.send(refusals);
    c.sync(reply_packet);
    std::size_t answered = 0;
    for (const auto& r : server.requests()) answered += r.replies;
    // The sum and the maximum are both needed. Twenty replies booked on a single request would
    // also add up to 20, but would give a maximum of 20.
    EXPECT_EQ(answered, 20u);
    EXPECT_EQ(server.max_replies(), 1u) << "twenty replies to twenty requests, one each";
}

TEST(HostileServer, EndlessSubNeverEnds) {
    HostileServer server(Misbehaviour::EndlessSub);
    Client c(server);
    c.read(1000, 256 * 1024);
    EXPECT_GE(c.wire, 64u * 1024);
    // The subnegotiation is still open after at least 64 KiB, so the decoder is inside a sequence
    // and has produced no Sub event.
    EXPECT_TRUE(c.decoder.in_sequence());
    for (const auto& e : c.events) EXPECT_NE(e.kind, K::Sub);
}

TEST(HostileServer, SplitSendsEveryByteAlone) {
    HostileServer server(Misbehaviour::Split);
    Client c(server);
    ASSERT_TRUE(c.fd);
    const auto start = Clock::now();
    while (c.wire < 21 && Clock::now() - start < std::chrono::seconds(3)) {
        // Reading one byte at a time stops the loop right at the 21st byte, so the time taken
        // below includes no further waiting.
        c.read(200, 1);
    }
    EXPECT_EQ(c.wire, 21u);
    // 1 ms apart: the 21 bytes of the offers take at least 20 ms.
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_GE(took, 20.0);
    c.send(client_hello);
    c.sync(reply_packet);
    EXPECT_EQ(c.data(), reply_packet);
}

TEST(HostileServer, NoBinaryCrRefusesBinaryAndSendsCrNul) {
    HostileServer server(Misbehaviour::NoBinaryCr);
    Client c(server);
    // Only 15 bytes are expected: the usual 21 less the two three-byte offers of BINARY.
    c.read(3000, 15);
    EXPECT_FALSE(c.has(neg(DO, BINARY)) || c.has(neg(WILL, BINARY)));
    Bytes expected;
    // Without binary mode a carriage return goes out as 0D 00, so the data 0D 02 is expected as 0D
    // 00 02. The decoder leaves the NUL in, which is why sync waits for this longer form.
    for (const std::uint8_t b : reply_packet) {
        expected.push_back(b);
        if (b == '\r') expected.push_back(0);
    }
    c.send(client_hello);
    c.sync(expected);
    EXPECT_TRUE(c.has(neg(DONT, BINARY)) && c.has(neg(WONT, BINARY)));
    EXPECT_EQ(c.data(), expected);
}

TEST(HostileServer, ResetMidReplySendsHalfThenResets) {
    HostileServer server(Misbehaviour::ResetMidReply);
    Client c(server);
    c.read(3000, 21);
    c.send(client_hello);
    // Sent without sync, because the whole reply never arrives in this mode.
    c.send(escape(request_packet));
    std::uint8_t buf[256];
    Bytes got;
    ssize_t k = 0;
    errno = 0;
    // Reads until recv stops giving data. An orderly close would end the loop with 0, while a
    // reset ends it with -1 and ECONNRESET, which the checks below tell apart.
    while ((k = ::recv(c.fd.get(), buf, sizeof buf, 0)) > 0)
        c.decoder.feed(buf, static_cast<std::size_t>(k), c.events);
    EXPECT_EQ(k, -1);
    EXPECT_EQ(errno, ECONNRESET);
    const Bytes d = c.data();
    // What arrived must be a true part of the reply: at least one byte, fewer than the whole, and
    // equal to its beginning.
    EXPECT_GT(d.size(), 0u);
    EXPECT_LT(d.size(), reply_packet.size());
    EXPECT_TRUE(std::equal(d.begin(), d.end(), reply_packet.begin()));
    EXPECT_TRUE(server.wait_ended(1, milliseconds(2000)));
}

TEST(HostileServer, ModeNamesReadBack) {
    for (const auto m : {Misbehaviour::None, Misbehaviour::Silent, Misbehaviour::WrongValues,
                         Misbehaviour::Flood, Misbehaviour::EndlessSub, Misbehaviour::Split,
                         Misbehaviour::NoBinaryCr, Misbehaviour::ResetMidReply}) {
        // Starts as None, so for the other modes the comparison passes only if the lookup has
        // really written its result.
        Misbehaviour back = Misbehaviour::None;
        EXPECT_TRUE(misbehaviour_from_name(misbehaviour_name(m), &back));
        EXPECT_EQ(back, m);
    }
    Misbehaviour unused;
    EXPECT_FALSE(misbehaviour_from_name("polite", &unused));
}

}  // namespace
}  // namespace vakor::nettest::test
