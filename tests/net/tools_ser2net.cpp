// SPDX-License-Identifier: MIT
// The ser2net fixture: every accepter listens and reaches its own device; stop, restart, pause
// and resume; nothing is left behind; a port someone else holds is not taken for ser2net's.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "../posix/sim_support.hpp"
#include "nettest/ser2net.hpp"
#include "sim/device.hpp"
#include "sim/replies.hpp"

namespace vakor::nettest::test {
namespace {

using namespace telnet;
using std::chrono::milliseconds;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper, and the test would run on.
#define SKIP_WITHOUT_SER2NET() \
    if (Ser2net::program().empty()) GTEST_SKIP() << "ser2net is not installed (scripts/deps net)"

using sim::test::TempDir;

// A device that answers each valid request as vakor-sim does by default.
std::unique_ptr<sim::Device> echo_device(const std::string& dir, const std::string& name) {
    auto d = std::make_unique<sim::Device>(dir, name);
    d->set_responder([](const sim::Bytes& request) {
        return sim::build_reply(sim::ReplySpec{}, sim::parse_request(request));
    });
    return d;
}

// Both packets carry a 0xFF, the one byte Telnet has to double, so a missing or extra escape in
// either direction shows up as a difference. The reply is the request's content with a 0x00 after
// its first byte.
const Bytes request = sim::make_packet({0x10, 0xFF, 0x02});
const Bytes reply = sim::make_packet({0x10, 0x00, 0xFF, 0x02});

// One exchange through an accepter: the request out, the reply back (Telnet spoken where the
// accepter speaks it). Returns the data that came back.
Bytes exchange(const Accepter& a) {
    // Gives back an empty result when connecting or sending fails, and whatever arrived when the
    // reply stays short; the caller's comparison with the full reply then fails in each case.
    Fd fd = connect_loopback(a.family, a.port);
    if (!fd) return {};
    Decoder decoder(a.kind == Kind::Rfc2217);
    std::vector<Event> events;
    Bytes wire = escape(request);
    if (a.kind == Kind::Rfc2217) {
        const Bytes offers = receive_some(fd.get(), 21, 2000);
        // The same decoder and event list serve the loop below, so a sequence cut off at the end
        // of this read is completed by the next one instead of being taken for data.
        decoder.feed(offers.data(), offers.size(), events);
        const Bytes hello[] = {negotiation(WILL, COM_PORT), negotiation(WILL, BINARY),
                               negotiation(DO, BINARY)};
        Bytes out;
        for (const auto& h : hello) out.insert(out.end(), h.begin(), h.end());
        // The negotiations go in front of the request in the same buffer, so the server reads them
        // before the first data byte.
        wire.insert(wire.begin(), out.begin(), out.end());
    } else {
        wire = request;  // raw: bytes as they are
    }
    if (!send_all(fd.get(), wire)) return {};
    Bytes data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Each read waits at most 100 ms, so the three-second deadline is looked at regularly even
    // when nothing arrives.
    while (data.size() < reply.size() && std::chrono::steady_clock::now() < deadline) {
        const Bytes got = receive_some(fd.get(), 64, 100);
        decoder.feed(got.data(), got.size(), events);
        // events keeps everything decoded since the connection opened, so data is built anew each
        // round; appending without the clear would repeat the earlier bytes.
        data.clear();
        for (const auto& e : events)
            if (e.kind == Event::Kind::Data) data.insert(data.end(), e.bytes.begin(), e.bytes.end());
    }
    return data;
}

TEST(Ser2netFixture, EveryAccepterListensAndReachesItsDevice) {
    SKIP_WITHOUT_SER2NET();
    TempDir dir;
    std::vector<std::unique_ptr<sim::Device>> devices;
    std::vector<Accepter> accepters = every_accepter("");
    for (std::size_t i = 0; i < accepters.size(); ++i) {
        devices.push_back(echo_device(dir.path(), "COM" + std::to_string(i + 1)));
        // Each accepter gets a device of its own, so a request that reaches the wrong one is
        // noticed below.
        accepters[i].device = devices[i]->slave_path();
    }
    Ser2net server(accepters);
    // Stops the test here on a wrong count, since the checks below index up to 7.
    ASSERT_EQ(server.accepters().size(), 8u);
    for (std::size_t i = 0; i < accepters.size(); ++i) {
        const Accepter& a = server.accepters()[i];
        SCOPED_TRACE(accepter_name(a) + " " + url(a));
        EXPECT_NE(a.port, 0);
        EXPECT_EQ(exchange(a), reply);
        EXPECT_TRUE(devices[i]->wait_received(request.size(), milliseconds(2000)));
        EXPECT_EQ(devices[i]->received(), request) << "0xFF undoubled on the way to the device";
    }
    // Ties find() to the list's order: the IPv6 Tcp entry with its flag set is the last, and the
    // plain IPv6 Rfc2217 entry is the second.
    EXPECT_EQ(server.find(Kind::Tcp, Family::V6, true).port, server.accepters()[7].port);
    EXPECT_EQ(url(server.find(Kind::Rfc2217, Family::V6)),
              "rfc2217://[::1]:" + std::to_string(server.accepters()[1].port));
}

TEST(Ser2netFixture, StopRestartPauseAndResume) {
    SKIP_WITHOUT_SER2NET();
    TempDir dir;
    auto device = echo_device(dir.path(), "COM1");
    Ser2net server({Accepter{Kind::Tcp, Family::V4, false, device->slave_path()}});
    // A copy, so the first port is still at hand to compare with after the restart.
    const Accepter a = server.accepters()[0];
    EXPECT_EQ(exchange(a), reply);

    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_FALSE(connect_loopback(a.family, a.port)) << "nothing listens once it stopped";
    server.restart();
    EXPECT_EQ(server.accepters()[0].port, a.port) << "the same port again";
    EXPECT_EQ(exchange(a), reply);

    // Connected before the pause, so that what is tested is forwarding on an open connection and
    // not accepting a new one.
    Fd fd = connect_loopback(a.family, a.port);
    ASSERT_TRUE(fd);
    // The device already holds the requests of the earlier exchanges, so the waits below count
    // from here.
    const std::size_t before = device->received().size();
    server.pause();
    // Succeeds although the server is paused: the kernel takes the bytes into the socket's
    // buffers.
    ASSERT_TRUE(send_all(fd.get(), request));
    EXPECT_FALSE(device->wait_received(before + request.size(), milliseconds(300)))
        << "a stopped server forwards nothing";
    server.resume();
    // Nothing is sent again; the bytes that waited during the pause must now arrive.
    EXPECT_TRUE(device->wait_received(before + request.size(), milliseconds(3000)));
}

TEST(Ser2netFixture, LeavesNoProcessAndNoFileBehind) {
    SKIP_WITHOUT_SER2NET();
    TempDir dir;
    auto device = echo_device(dir.path(), "COM1");
    // Kept outside the inner block, because they are checked after the server's destructor has
    // run.
    pid_t pid = 0;
    std::string config;
    {
        Ser2net server({Accepter{Kind::Rfc2217, Family::V6, true, device->slave_path()}});
        pid = server.pid();
        config = server.config_path();
        EXPECT_TRUE(std::filesystem::exists(config));
        server.pause();  // a stopped ser2net is ended all the same
    }
    errno = 0;
    // Signal 0 only asks whether the process exists. A child that ended but was not waited for
    // would still be found, so ESRCH shows that it was reaped too.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(config).parent_path()));
}

TEST(Ser2netFixture, APortAnotherProcessHoldsIsNotTakenForItsOwn) {
    SKIP_WITHOUT_SER2NET();
    TempDir dir;
    auto device = echo_device(dir.path(), "COM1");
    std::uint16_t taken = 0;
    // Stays open to the end of the test, so the port is in use during the whole start attempt.
    Fd holder = listen_loopback(Family::V4, 0, &taken);
    try {
        Ser2net server({Accepter{Kind::Tcp, Family::V4, false, device->slave_path(), "9600n81", taken}},
                       milliseconds(3000));
        ADD_FAILURE() << "started on a port someone else listens on";
    } catch (const std::runtime_error& e) {
        // The text matters: a start that failed for another reason, such as running out of time,
        // would throw as well and prove nothing about the port.
        EXPECT_NE(std::string(e.what()).find("taken by another process"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace vakor::nettest::test
