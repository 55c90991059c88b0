// SPDX-License-Identifier: MIT
// The library through its interface on ports behind a network device server: Debian's
// ser2net (nettest/ser2net.hpp) on 127.0.0.1 and ::1, its serial end a pseudo-terminal
// played by the test device, the relay and the hostile server of tools/nettest.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VakorDLL.h"
#include "nettest/hostile.hpp"
#include "nettest/relay.hpp"
#include "nettest/ser2net.hpp"
#include "reply_ends.hpp"
#include "platform/posix/termios2.hpp"
#include "sim/device.hpp"
#include "sim/replies.hpp"
#include "trace_reason.hpp"

namespace {

// The reasons are read from the trace: on for the whole program.
const auto* const g_trace = ::testing::AddGlobalTestEnvironment(new vakor::test::TraceToFile);
using vakor::test::last_reason;

::testing::AssertionResult reason_has(const std::string& part) {
    const std::string reason = last_reason();
    if (reason.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the reason \"" << reason << "\" lacks \"" << part << "\"";
}

using namespace vakor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nettest::Family;
using nettest::Kind;
using sim::Bytes;
using sim::Chunk;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const Bytes kRequest = {0x01, 0x08, 0x00, 0x10, 0x01, 0x02, 0x1A, 0xE5};  // "0102"
const Bytes kReply = test::reply_to_0102();

sim::Reply now_reply(std::vector<Chunk> chunks) {
    sim::Reply r;
    r.trigger = sim::Trigger::Now;
    r.chunks = std::move(chunks);
    return r;
}

sim::Reply on_request(std::vector<Chunk> chunks) {
    sim::Reply r;
    r.chunks = std::move(chunks);
    return r;
}

class NetPorts : public ::testing::Test {
protected:
    void SetUp() override {
        if (nettest::Ser2net::program().empty())
            GTEST_SKIP() << "ser2net is not installed (scripts/deps net)";
        char pattern[] = "/tmp/vakor-net-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Unmapped names resolve in this directory only: no test reaches a serial port of
        // the host.
        setenv("VAKOR_COM_DIR", dir_.c_str(), 1);
        device_ = std::make_unique<sim::Device>(dir_, "DEVICE");
        device_->set_responder([](const Bytes& request) {  // status 0, the data echoed
            return sim::build_reply(sim::ReplySpec{}, sim::parse_request(request));
        });
    }
    void TearDown() override {
        for (std::int32_t port : open_) Vakor_CloseSerialPort(port);
        server_.reset();
        device_.reset();
        unsetenv("VAKOR_PORTS");
        unsetenv("VAKOR_COM_DIR");
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    void serve(Kind kind, Family family = Family::V4, bool nodelay = false) {
        nettest::Accepter accepter;
        accepter.kind = kind;
        accepter.family = family;
        accepter.nodelay = nodelay;
        accepter.device = device_->slave_path();
        server_ = std::make_unique<nettest::Ser2net>(std::vector<nettest::Accepter>{accepter});
    }
    std::string url() const { return nettest::url(server_->accepters()[0]); }

    void map(const std::string& text) {
        const std::string path = dir_ + "/ports";
        std::ofstream(path, std::ios::binary) << text;
        setenv("VAKOR_PORTS", path.c_str(), 1);
    }

    std::int32_t open(const char* name, std::uint32_t baud = 9600, std::uint8_t parity = 0,
                      std::uint8_t stop = 0, std::uint8_t bits = 8) {
        const std::int32_t port = Vakor_OpenSerialPort(name, baud, parity, stop, bits);
        if (port > 0) open_.push_back(port);
        return port;
    }
    // ser2net takes a moment after a client closed before it serves the next one (more
    // through the relay, which closes its side after ours): opens until one is served.
    std::int32_t open_when_served(const char* name) {
        const auto start = Clock::now();
        std::int32_t port = open(name);
        while (port == VAKOR_E_PORT_UNAVAILABLE && ms_since(start) < 3000.0) {
            std::this_thread::sleep_for(50ms);
            port = open(name);
        }
        return port;
    }
    void close(std::int32_t port) {
        EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
        std::erase(open_, port);
    }

    std::int32_t pass(std::int32_t port, Bytes* reply = nullptr) {
        std::int32_t length = 4;
        std::uint8_t buffer[VAKOR_REPLY_SIZE] = {};
        const std::int32_t result = Vakor_PassThroughCmd(port, &length, "0102", buffer);
        if (reply != nullptr && result == VAKOR_OK) reply->assign(buffer, buffer + length);
        return result;
    }

    // Receives until count bytes came or the deadline passed.
    Bytes receive(std::int32_t port, std::size_t count, std::chrono::milliseconds deadline) {
        Bytes got;
        const auto end = Clock::now() + deadline;
        while (got.size() < count && Clock::now() < end) {
            std::uint8_t buffer[4096];
            const std::int32_t n = Vakor_Receive(port, buffer, sizeof buffer);
            if (n > 0 && n <= static_cast<std::int32_t>(sizeof buffer))
                got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    std::string get(std::int32_t port, const char* name) {
        char value[64] = {};
        EXPECT_EQ(Vakor_GetSerialPortPara(port, name, value), 0) << name;
        return value;
    }

    vakor::posix::Termios2 pty_line() const {
        vakor::posix::Termios2 termios{};
        ioctl(device_->master_fd(), vakor::posix::kTcgets2, &termios);
        return termios;
    }

    std::string dir_;
    std::unique_ptr<sim::Device> device_;
    std::unique_ptr<nettest::Ser2net> server_;
    std::vector<std::int32_t> open_;
};

struct Server {
    Kind kind;
    Family family;
    bool nodelay;
};
std::ostream& operator<<(std::ostream& os, const Server& s) {
    return os << nettest::kind_name(s.kind) << (s.family == Family::V4 ? "-v4" : "-v6")
              << (s.nodelay ? "-nodelay" : "");
}

class EveryServer : public NetPorts, public ::testing::WithParamInterface<Server> {};

TEST_P(EveryServer, PassThroughAllByteValuesAndTheReceivePurge) {
    const Server& s = GetParam();
    serve(s.kind, s.family, s.nodelay);
    map("COM5 " + url() + "\n");
    const std::int32_t port = open("COM5");
    ASSERT_GT(port, 0);
    Bytes reply;
    ASSERT_EQ(pass(port, &reply), VAKOR_OK);
    EXPECT_EQ(reply, kReply);

    // Every byte value and runs of 0xFF, both ways.
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    all.insert(all.end(), 9, 0xFF);
    for (int i = 255; i >= 0; --i) all.push_back(static_cast<std::uint8_t>(i));
    const std::size_t before = device_->received().size();
    ASSERT_EQ(Vakor_Transmit(port, all.data(), static_cast<std::uint32_t>(all.size())),
              static_cast<std::int32_t>(all.size()));
    ASSERT_TRUE(device_->wait_received(before + all.size(), 5s));
    const Bytes got = device_->received();
    EXPECT_EQ(Bytes(got.begin() + static_cast<long>(before), got.end()), all);
    device_->queue(now_reply({Chunk{0, all}}));
    EXPECT_EQ(receive(port, all.size(), 5s), all);

    // Bytes the device sent before a transmit are not the reply: the purge drops them,
    // here and (RFC 2217) at the server.
    device_->queue(now_reply({Chunk{0, Bytes(40, 0x55)}}));
    ASSERT_TRUE(device_->wait_idle(2s));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(pass(port, &reply), VAKOR_OK);
    EXPECT_EQ(reply, kReply);
    close(port);
}

INSTANTIATE_TEST_SUITE_P(Servers, EveryServer,
                         ::testing::Values(Server{Kind::Rfc2217, Family::V4, false},
                                           Server{Kind::Rfc2217, Family::V6, true},
                                           Server{Kind::Tcp, Family::V4, true},
                                           Server{Kind::Tcp, Family::V6, false}));

TEST_F(NetPorts, EveryRateAndFrameIsConfirmedAndOneAndAHalfStopBitsAreRefusedAtTheBound) {
    serve(Kind::Rfc2217);
    map("COM5 " + url() + "\n");
    const std::int32_t port = open("COM5", 19200, 2, 0, 7);
    ASSERT_GT(port, 0);
    EXPECT_EQ(get(port, "Baud"), "19200");
    EXPECT_EQ(get(port, "Frame"), "7E1");
    for (const char* rate : {"50", "300", "9600", "12345", "28800", "31250", "115200", "921600"}) {
        ASSERT_EQ(Vakor_SetSerialPortPara(port, "Baud", rate), 0) << rate << "\n" << server_->output();
        EXPECT_EQ(get(port, "Baud"), rate);
        EXPECT_EQ(std::to_string(pty_line().c_ospeed), rate) << "the rate ser2net set on its serial end";
    }
    // Mark and space last: ser2net 4.3.11 leaves CMSPAR set after them, and then answers a
    // later odd parity as mark (which the library refuses, as it must: a different answer).
    for (const char parity : {'N', 'O', 'E', 'M', 'S'}) {
        for (const char bits : {'5', '6', '7', '8'}) {
            for (const char* stop : {"1", "2"}) {
                if (bits == '5' && stop[0] == '2') continue;  // refused by every port before anything is sent
                const std::string frame = std::string{bits, parity} + stop;
                ASSERT_EQ(Vakor_SetSerialPortPara(port, "Frame", frame.c_str()), 0) << frame;
                EXPECT_EQ(get(port, "Frame"), frame);
                EXPECT_EQ((pty_line().c_cflag & CSTOPB) != 0, stop[0] == '2') << frame;
            }
        }
    }
    Bytes reply;
    EXPECT_EQ(pass(port, &reply), VAKOR_OK);  // answers are never data
    EXPECT_EQ(reply, kReply);
    close(port);

    // ser2net never answers SET-STOPSIZE 3 (one and a half): refused when the 1 s bound passes.
    std::this_thread::sleep_for(300ms);  // ser2net takes a moment before it serves the next client
    const auto start = Clock::now();
    EXPECT_EQ(open("COM5", 9600, 0, 1, 5), VAKOR_E_INVALID_PARAMETER);
    EXPECT_TRUE(reason_has(": the server did not confirm 9600 5N1.5: no answer to every setting within 1000 ms"));
    EXPECT_GE(ms_since(start), 950.0);
    EXPECT_LT(ms_since(start), 2500.0);
}

// An open whose settings differ from the line's is refused before anything connects: the
// server is free for the next open at once (a connect and close would keep ser2net busy for
// about 0.3 s, and the next open would be refused as "Port already in use").
TEST_F(NetPorts, RawTcpTakesOnlyTheMappedLineSettings) {
    serve(Kind::Tcp);
    map("COM6 " + url() + " 19200 7E1\n");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(open("COM6", 9600, 0, 0, 8), VAKOR_E_INVALID_PARAMETER);
        EXPECT_TRUE(reason_has("line 1) sets 19200 7E1 for this raw TCP port; asked for 9600 8N1"));
    }
    const std::int32_t port = open("COM6", 19200, 2, 0, 7);
    ASSERT_GT(port, 0);
    EXPECT_EQ(get(port, "Frame"), "7E1");
    EXPECT_EQ(Vakor_SetSerialPortPara(port, "Baud", "9600"), VAKOR_E_SETTINGS);
    EXPECT_TRUE(reason_has("sets 19200 7E1 for this raw TCP port; asked for 9600 7E1"));
    EXPECT_EQ(Vakor_SetSerialPortPara(port, "Baud", "19200"), 0);
    EXPECT_EQ(get(port, "Baud"), "19200");
}

TEST_F(NetPorts, ASecondClientIsRefusedInTheProcessAndByTheServer) {
    for (const Kind kind : {Kind::Rfc2217, Kind::Tcp}) {
        SCOPED_TRACE(nettest::kind_name(kind));
        serve(kind);
        map("COM5 " + url() + "\nCOM6 " + url() + "\n");
        const std::int32_t port = open("COM5");
        ASSERT_GT(port, 0);
        EXPECT_EQ(open("COM5"), VAKOR_E_PORT_UNAVAILABLE);  // one open per mapped name
        EXPECT_TRUE(reason_has("COM5: in use: already open in this process"));
        EXPECT_EQ(open("COM6"), VAKOR_E_PORT_UNAVAILABLE);  // the server's "Port already in use"
        // RFC 2217: ser2net's text and close come during the negotiation or the settings.
        EXPECT_TRUE(reason_has(", saying \"Port already in use"));
        EXPECT_EQ(pass(port), VAKOR_OK);                    // the first client is still served
        close(port);
        server_.reset();
    }
}

TEST_F(NetPorts, AMappingThatCannotBeUsedFailsEveryOpenWithoutFallingBack) {
    // COM5 is also a serial port here: a fall-back would open it.
    std::filesystem::create_symlink(device_->slave_path(), dir_ + "/COM5");
    struct Row {
        std::string text;
        std::string reason;
    };
    for (const Row& row :
         {Row{"COM5 rfc2217://127.0.0.1\n", "COM5: its mapping line is malformed (" + dir_ + "/ports, line 1): "},
          Row{"COM5 tcp://127.0.0.1:1 9600\n", "COM5: its mapping line is malformed (" + dir_ + "/ports, line 1): "},
          Row{"# a comment\n\nCOM5 rfc2217://127.0.0.1:1\n", "127.0.0.1:1: connection refused (nothing listens there)"}}) {
        map(row.text + "COM5 tcp://127.0.0.1:2\n");
        EXPECT_EQ(open("COM5"), VAKOR_E_PORT_UNAVAILABLE) << row.text;
        EXPECT_TRUE(reason_has(row.reason)) << row.text;
    }
    setenv("VAKOR_PORTS", (dir_ + "/missing").c_str(), 1);
    EXPECT_EQ(open("COM5"), VAKOR_E_PORT_UNAVAILABLE);
    EXPECT_TRUE(reason_has("the port mapping " + dir_ + "/missing cannot be read: every mapped open fails"));
    setenv("VAKOR_PORTS", dir_.c_str(), 1);  // there, and not readable as a file
    EXPECT_EQ(open("COM5"), VAKOR_E_PORT_UNAVAILABLE);
    EXPECT_TRUE(reason_has("the port mapping " + dir_ + " cannot be read"));
    setenv("VAKOR_PORTS", "", 1);  // empty counts as unset: the serial port opens
    const std::int32_t serial = open("COM5");
    EXPECT_GT(serial, 0);
}

TEST_F(NetPorts, AStoppedServerRfc2217ThePurgeGetsNoAnswer) {
    serve(Kind::Rfc2217);
    map("COM5 " + url() + "\n");
    const std::int32_t port = open("COM5");
    ASSERT_GT(port, 0);
    server_->pause();
    const std::uint8_t byte = 0x42;
    const auto start = Clock::now();
    EXPECT_EQ(Vakor_Transmit(port, &byte, 1), VAKOR_E_PURGE_RX);
    EXPECT_TRUE(reason_has(": no answer to the receive purge within 500 ms"));
    EXPECT_GE(ms_since(start), 480.0);
    EXPECT_LT(ms_since(start), 1500.0);
    server_->resume();
    std::this_thread::sleep_for(100ms);
    Bytes reply;
    EXPECT_EQ(pass(port, &reply), VAKOR_OK);
    EXPECT_EQ(reply, kReply);
}

TEST_F(NetPorts, AStoppedServerRawTcpTheWriteTimesOutAndNothingMoreArrivesLater) {
    serve(Kind::Tcp);
    map("COM6 " + url() + " 4000000 8N1\n");  // a fast line: the write's bound is short
    const std::int32_t port = open("COM6", 4000000);
    ASSERT_GT(port, 0);
    server_->pause();
    const Bytes chunk(8 * 1024, 0x33);
    std::size_t accepted = 0;
    std::int32_t result = 0;
    for (int i = 0; i < 1024; ++i) {
        result = Vakor_Transmit(port, chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        if (result != static_cast<std::int32_t>(chunk.size())) break;
        accepted += chunk.size();
    }
    EXPECT_EQ(result, VAKOR_E_TIMEOUT);
    EXPECT_GT(accepted, 0u);  // the server's kernel took its receive window
    server_->resume();
    // The write that timed out reset the connection: what the server's kernel had not
    // acknowledged is never delivered (and the reset drops what ser2net had not read yet).
    // The device gets at most what the finished writes and the acknowledged part of the cut
    // one handed over, and nothing arrives later.
    std::this_thread::sleep_for(500ms);
    const std::size_t got = device_->received().size();
    EXPECT_GT(got, 0u);
    EXPECT_LE(got, accepted + chunk.size());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(device_->received().size(), got);
    // The next transmit reconnects.
    std::this_thread::sleep_for(300ms);
    Bytes reply;
    EXPECT_EQ(pass(port, &reply), VAKOR_OK);
    EXPECT_EQ(reply, kReply);
}

TEST_F(NetPorts, AServerRestartedBetweenTwoPassThroughsIsReachedAgainOnTheSameHandle) {
    for (const Kind kind : {Kind::Rfc2217, Kind::Tcp}) {
        SCOPED_TRACE(nettest::kind_name(kind));
        serve(kind);
        map("COM5 " + url() + " " + (kind == Kind::Tcp ? "19200 8N1" : "") + "\n");
        const std::int32_t port = open("COM5", 19200);
        ASSERT_GT(port, 0);
        ASSERT_EQ(pass(port), VAKOR_OK);
        server_->stop();
        server_->restart();
        Bytes reply;
        EXPECT_EQ(pass(port, &reply), VAKOR_OK);
        EXPECT_EQ(reply, kReply);
        EXPECT_EQ(get(port, "Baud"), "19200");
        if (kind == Kind::Rfc2217) {
            EXPECT_EQ(pty_line().c_ospeed, 19200u) << "settings sent again";
        }
        // Stopped for good: the transmit's purge cannot reconnect.
        server_->stop();
        EXPECT_EQ(pass(port), VAKOR_E_SEND);
        EXPECT_TRUE(reason_has("127.0.0.1:"));
        EXPECT_TRUE(reason_has(": connection refused (nothing listens there)"));
        const std::uint8_t byte = 0;
        EXPECT_EQ(Vakor_Transmit(port, &byte, 1), VAKOR_E_PURGE_TX);
        EXPECT_TRUE(reason_has(": connection refused (nothing listens there)"));
        EXPECT_EQ(get(port, "Baud"), "19200");
        close(port);
        server_.reset();
    }
}

// A setting changed while the server is gone is remembered, reported, and sent at the
// reconnect, as on a mapped serial port.
TEST_F(NetPorts, ASetWhileTheServerIsGoneIsSentAtTheReconnect) {
    serve(Kind::Rfc2217);
    map("COM5 " + url() + "\n");
    const std::int32_t port = open("COM5", 19200);
    ASSERT_GT(port, 0);
    ASSERT_EQ(pass(port), VAKOR_OK);
    server_->stop();
    const std::uint8_t byte = 0;
    EXPECT_EQ(Vakor_Transmit(port, &byte, 1), VAKOR_E_PURGE_TX);
    EXPECT_EQ(Vakor_SetSerialPortPara(port, "Baud", "38400"), VAKOR_OK);
    EXPECT_EQ(Vakor_SetSerialPortPara(port, "Frame", "7E1"), VAKOR_OK);
    EXPECT_EQ(get(port, "Baud"), "38400");
    EXPECT_EQ(get(port, "Frame"), "7E1");
    EXPECT_EQ(Vakor_SetSerialPortPara(port, "Frame", "9N1"), VAKOR_E_SETTINGS)
        << "the rule every port follows";
    EXPECT_EQ(Vakor_SetSerialPortPara(port, "Frame", "8N1"), VAKOR_OK);
    server_->restart();
    EXPECT_EQ(pass(port), VAKOR_OK);
    EXPECT_EQ(pty_line().c_ospeed, 38400u) << "sent at the reconnect";
    EXPECT_EQ(get(port, "Baud"), "38400");
    EXPECT_EQ(get(port, "Frame"), "8N1");
    close(port);
}

TEST_F(NetPorts, AConnectionLostDuringTheReceive) {
    serve(Kind::Rfc2217);
    map("COM5 " + url() + "\n");
    const std::int32_t port = open("COM5");
    ASSERT_GT(port, 0);
    device_->queue(on_request({}));  // silence: the receive waits
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        kill(server_->pid(), SIGKILL);
    });
    const auto start = Clock::now();
    EXPECT_EQ(pass(port), VAKOR_E_NO_REPLY);
    EXPECT_TRUE(reason_has(" (receiving)"));  // closed by the server, or reset
    EXPECT_LT(ms_since(start), 2000.0);  // at the loss, not at the receive timeout
    stopper.join();
    std::uint8_t buffer[16];
    EXPECT_EQ(Vakor_Receive(port, buffer, sizeof buffer), 1167);
    EXPECT_TRUE(reason_has(": the connection was lost before this receive (a transmit reconnects)"));
    EXPECT_EQ(get(port, "Frame"), "8N1");
    close(port);
}

TEST_F(NetPorts, ACloseOnAnotherThreadEndsAWaitingReceive) {
    serve(Kind::Rfc2217);
    map("COM5 " + url() + "\n");
    const std::int32_t port = open("COM5");
    ASSERT_GT(port, 0);
    std::atomic<std::int32_t> result{0};
    std::atomic<bool> started{false};
    const auto start = Clock::now();
    std::thread receiver([&] {
        std::uint8_t buffer[16];
        started = true;
        result = Vakor_Receive(port, buffer, sizeof buffer);  // nothing comes: it waits
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
    std::erase(open_, port);
    receiver.join();
    EXPECT_LT(ms_since(start), 1500.0) << "ended by the close, not by the 2500 ms receive timeout";
    EXPECT_EQ(result.load(), 995);  // ERROR_OPERATION_ABORTED, as the platform's own number
    EXPECT_EQ(Vakor_CloseSerialPort(port), VAKOR_E_INVALID_HANDLE);
    // The name is free again once the server has seen the close.
    EXPECT_GT(open_when_served("COM5"), 0);
}

TEST_F(NetPorts, PausesInAReplyAndDelaysOnTheWay) {
    serve(Kind::Rfc2217, Family::V4, true);
    nettest::Relay relay(Family::V4, server_->accepters()[0].port, true);
    map("COM5 " + relay.url() + "\n");
    const std::int32_t port = open("COM5");
    ASSERT_GT(port, 0);
    const Bytes head(kReply.begin(), kReply.begin() + 3);
    const Bytes tail(kReply.begin() + 3, kReply.end());
    Bytes reply;

    device_->queue(on_request({Chunk{0, head}, Chunk{30, tail}}));
    EXPECT_EQ(pass(port, &reply), VAKOR_OK) << "a 30 ms pause is inside the reply";
    device_->queue(on_request({Chunk{0, head}, Chunk{80, tail}}));
    EXPECT_EQ(pass(port), VAKOR_E_REPLY_LENGTH) << "an 80 ms pause ends it";
    ASSERT_TRUE(device_->wait_idle(2s));  // the rest of that reply is out before the next
    close(port);

    // Through the relay, on a fresh connection each (it counts a connection's data bytes):
    // the whole reply 15 ms late keeps its 30 ms pause; a reply sent in one piece and
    // stalled for 60 ms from its fourth byte on is cut.
    struct Hold {
        std::uint32_t pause_ms;
        std::size_t from;
        std::chrono::milliseconds hold;
        std::int32_t result;
    };
    for (const Hold& h : {Hold{30, 0, 15ms, VAKOR_OK}, Hold{0, 3, 60ms, VAKOR_E_REPLY_LENGTH}}) {
        relay.clear_rules();
        relay.hold_from(nettest::Direction::ToClient, h.from, h.hold);
        const std::int32_t again = open_when_served("COM5");
        ASSERT_GT(again, 0);
        device_->queue(on_request({Chunk{0, head}, Chunk{h.pause_ms, tail}}));
        EXPECT_EQ(pass(again), h.result) << "held " << h.hold.count() << " ms from byte " << h.from << "\n"
                                         << relay.log_text();
        ASSERT_TRUE(device_->wait_idle(2s));
        close(again);
    }
}

TEST_F(NetPorts, AReplyInThreePiecesThroughANagleServerComesAsOne) {
    serve(Kind::Rfc2217, Family::V4, false);  // ser2net's Nagle on
    map("COM5 " + url() + "\n");
    const std::int32_t port = open("COM5");
    ASSERT_GT(port, 0);
    const Bytes a(kReply.begin(), kReply.begin() + 3), b(kReply.begin() + 3, kReply.begin() + 6),
        c(kReply.begin() + 6, kReply.end());
    for (int i = 0; i < 5; ++i) {
        device_->queue(on_request({Chunk{0, a}, Chunk{5, b}, Chunk{5, c}}));
        Bytes reply;
        EXPECT_EQ(pass(port, &reply), VAKOR_OK) << i;
        EXPECT_EQ(reply, kReply);
    }
}

// The options of a mapping line, on a port through ser2net: how the pass-through's receive
// ends (the table of reply_ends.hpp).
using test::ReplyEndCase;

class ReplyEnds : public NetPorts, public ::testing::WithParamInterface<std::tuple<Kind, ReplyEndCase>> {};

TEST_P(ReplyEnds, AsTheMappingLinesOptionsSay) {
    const Kind kind = std::get<0>(GetParam());
    const ReplyEndCase& c = std::get<1>(GetParam());  // a name the play below can capture
    serve(kind, Family::V4, true);
    map("COM5 " + url() + " " + c.options + "\n");
    const std::int32_t port = open("COM5");
    ASSERT_GT(port, 0);
    // Whatever came after a reply is dropped by the next transmit's purge, once it has come
    // through the server.
    const auto settle = [&] {
        ASSERT_TRUE(device_->wait_idle(2s));
        std::this_thread::sleep_for(100ms);
    };
    test::play_reply_end(
        c,
        [&] {
            device_->queue(on_request(c.reply));
            Bytes reply;
            const auto start = Clock::now();
            const std::int32_t result = pass(port, &reply);
            return test::ReplyEndOutcome{result, reply, ms_since(start)};
        },
        settle);
    settle();
    ASSERT_FALSE(HasFatalFailure());
    Bytes reply;
    ASSERT_EQ(pass(port, &reply), VAKOR_OK);
    EXPECT_EQ(reply, kReply);
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyEnds,
                         ::testing::Combine(::testing::Values(Kind::Rfc2217, Kind::Tcp),
                                            ::testing::ValuesIn(test::reply_end_cases())),
                         [](const auto& test) {
                             return std::string(nettest::kind_name(std::get<0>(test.param))) + "_" +
                                    std::get<1>(test.param).name;
                         });

// Vakor_Receive knows no packet: on a reply=length port it still ends by the gap, which
// gap=MS sets for it too.
TEST_F(NetPorts, AReceiveOnAReplyLengthPortEndsByTheGap) {
    serve(Kind::Tcp, Family::V4, true);
    map("COM5 " + url() + " reply=length gap=300\n");
    const std::int32_t port = open("COM5");
    ASSERT_GT(port, 0);
    std::uint8_t buffer[64] = {};
    ASSERT_EQ(Vakor_Transmit(port, kRequest.data(), static_cast<std::uint32_t>(kRequest.size())),
              static_cast<std::int32_t>(kRequest.size()));
    const auto start = Clock::now();
    EXPECT_EQ(Vakor_Receive(port, buffer, sizeof buffer), static_cast<std::int32_t>(kReply.size()));
    EXPECT_GE(ms_since(start), 300.0) << "a receive waits for the quiet gap";
    EXPECT_EQ(Bytes(buffer, buffer + kReply.size()), kReply);
    // The named parameters and the process-wide timeout are not the gap.
    EXPECT_EQ(get(port, "Timeout"), "2500");
}

struct HostileCase {
    nettest::Misbehaviour mode;
    std::vector<std::int32_t> open;  // the results the open may give (a handle: 1)
    std::int32_t pass;               // then the pass-through's, when it opened
    const char* reason = "";         // a part of the reason of a failed open or pass-through
};
std::ostream& operator<<(std::ostream& os, const HostileCase& c) {
    return os << nettest::misbehaviour_name(c.mode);
}

class HostileServers : public NetPorts, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileServers, GiveTheirCodeWithoutAHangOrASecondReply) {
    const HostileCase& c = GetParam();
    nettest::HostileServer server(c.mode);
    map("COM5 " + server.url() + "\n");
    const auto start = Clock::now();
    const std::int32_t port = open("COM5");
    const double took = ms_since(start);
    EXPECT_LT(took, 4500.0);
    const std::int32_t seen = port > 0 ? 1 : port;
    EXPECT_NE(std::find(c.open.begin(), c.open.end(), seen), c.open.end()) << "the open gave " << port;
    if (port <= 0) {
        EXPECT_TRUE(reason_has(c.reason));
    }
    if (port > 0) {
        const auto pass_start = Clock::now();
        EXPECT_EQ(pass(port), c.pass);
        if (c.pass != VAKOR_OK) {
            EXPECT_TRUE(reason_has(c.reason));
        }
        EXPECT_LT(ms_since(pass_start), 3500.0);
        close(port);
    }
    EXPECT_LE(server.max_replies(), 1u);
}

using M = nettest::Misbehaviour;
constexpr std::int32_t kHandle = 1;
INSTANTIATE_TEST_SUITE_P(
    Modes, HostileServers,
    ::testing::Values(HostileCase{M::None, {kHandle}, VAKOR_OK},
                      HostileCase{M::Silent, {VAKOR_E_PORT_UNAVAILABLE}, 0,
                                  ": no RFC 2217 answer to the Telnet negotiation within 3000 ms"},
                      HostileCase{M::WrongValues, {VAKOR_E_INVALID_PARAMETER}, 0,
                                  ": the server did not confirm 9600 8N1: it answered baud "},
                      HostileCase{M::Flood, {kHandle, VAKOR_E_INVALID_PARAMETER}, VAKOR_OK,
                                  ": the server did not confirm 9600 8N1"},
                      HostileCase{M::EndlessSub, {VAKOR_E_INVALID_PARAMETER, VAKOR_E_PORT_UNAVAILABLE}, 0, ": "},
                      HostileCase{M::Split, {kHandle}, VAKOR_OK},
                      HostileCase{M::NoBinaryCr, {VAKOR_E_PORT_UNAVAILABLE}, 0,
                                  ": the server refused a Telnet option the port needs (binary mode"},
                      HostileCase{M::ResetMidReply, {kHandle}, VAKOR_E_NO_REPLY,
                                  ": the connection was reset by the peer or lost (receiving)"}));

}  // namespace
