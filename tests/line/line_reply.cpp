// SPDX-License-Identifier: MIT
// A mapping line's options on this line: `reply=length` ends a pass-through at its whole
// reply by the reply's length field, `gap=MS` sets the quiet time that ends a receive. COM1
// is mapped to the same end (a `serial:` line, or the network line with the options).
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "line_fixture.hpp"
#include "sim/line.hpp"
#include "sim/replies.hpp"

namespace vakor::line {
namespace {

// The reply to "0102" (status 0, the data echoed), and two whose length field no reply
// can have.
const Bytes kReply = {0x01, 0x09, 0x00, 0x10, 0x00, 0x01, 0x02, 0x1B, 0xE4};
const Bytes kLength4 = {0x01, 0x04, 0x00, 0x10, 0x00, 0x16, 0xE9};
const Bytes kLength300 = {0x01, 0x2C, 0x01, 0x10, 0x00, 0x16, 0xE9};

Bytes part(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}
Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The cases that must end before the gap run with a gap of 400 ms, so that "before the
// gap" is a bound no busy machine (or emulated one) reaches.
struct ReplyCase {
    const char* name;
    const char* options;
    std::vector<Chunk> reply;
    std::int32_t result;
    bool early = false;      // ends well before the gap (the length field decided it)
    bool one_burst = false;  // needs the trailing bytes in with the reply (burst_in_one_read)
};

class ReplyEnd : public LineTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyEnd, AsTheMappingLinesOptionsSay) {
    const ReplyCase& c = GetParam();
    if (c.one_burst && !driver().burst_in_one_read)
        GTEST_SKIP()
            << "this line hands a burst over in pieces: trailing bytes may come after the reply's end";
    map_with_options(c.options);
    open({115200, "8N1"});
    sim::Reply reply;
    reply.chunks = c.reply;
    far().queue(reply);
    const char command[] = "0102";
    std::int32_t length = 4;
    std::uint8_t got[VAKOR_REPLY_SIZE] = {};
    const auto start = Clock::now();
    const std::int32_t result = Vakor_PassThroughCmd(port(), &length, command, got);
    const double took = ms_since(start);
    EXPECT_EQ(result, c.result) << "after " << took << " ms";
    if (result == VAKOR_OK) {
        EXPECT_EQ(Bytes(got, got + length), kReply);
    }
    if (c.early) {
        EXPECT_LT(took, 200.0) << "ended by the length field, not by the 400 ms gap";
    }
    // What came after the reply is dropped by the next transmit's purge.
    ASSERT_TRUE(far().wait_idle(2s));
    std::this_thread::sleep_for(50ms);
    far().set_responder(
        [](const Bytes& request) { return sim::build_reply(sim::ReplySpec{}, sim::parse_request(request)); });
    length = 4;
    ASSERT_EQ(Vakor_PassThroughCmd(port(), &length, command, got), VAKOR_OK);
    EXPECT_EQ(Bytes(got, got + length), kReply);
}

const Bytes kHead = part(kReply, 0, 3);
const Bytes kTail = part(kReply, 3, kReply.size());

INSTANTIATE_TEST_SUITE_P(
    Options, ReplyEnd,
    ::testing::Values(
        ReplyCase{"Whole", "reply=length gap=400", {Chunk{0, kReply}}, VAKOR_OK, true},
        ReplyCase{"Pauses20And30Kept",
                  "reply=length",
                  {Chunk{0, kHead}, Chunk{20, part(kReply, 3, 6)}, Chunk{30, part(kReply, 6, 9)}},
                  VAKOR_OK},
        ReplyCase{"CutBy80", "reply=length", {Chunk{0, kHead}, Chunk{80, kTail}}, VAKOR_E_REPLY_LENGTH},
        ReplyCase{"TrailingInTheSameBurst",
                  "reply=length",
                  {Chunk{0, joined(kReply, {0x55, 0x55})}},
                  VAKOR_E_REPLY_LENGTH,
                  false,
                  true},
        ReplyCase{"TrailingAfter10",
                  "reply=length gap=400",
                  {Chunk{0, kReply}, Chunk{10, {0x55, 0x55}}},
                  VAKOR_OK,
                  true},
        ReplyCase{"LengthField4", "reply=length gap=400", {Chunk{0, kLength4}}, VAKOR_E_REPLY_LENGTH, true},
        ReplyCase{
            "LengthField300", "reply=length gap=400", {Chunk{0, kLength300}}, VAKOR_E_REPLY_LENGTH, true},
        ReplyCase{"Gap150KeepsA100Pause", "gap=150", {Chunk{0, kHead}, Chunk{100, kTail}}, VAKOR_OK},
        ReplyCase{"Gap20SplitsAt30", "gap=20", {Chunk{0, kHead}, Chunk{30, kTail}}, VAKOR_E_REPLY_LENGTH},
        ReplyCase{"NoOptionsKeeps30", "", {Chunk{0, kHead}, Chunk{30, kTail}}, VAKOR_OK},
        ReplyCase{"NoOptionsCutsAt80", "", {Chunk{0, kHead}, Chunk{80, kTail}}, VAKOR_E_REPLY_LENGTH}),
    [](const auto& test) { return std::string(test.param.name); });

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// The floor: a minimal client on the same end and driver, in the driver's low-latency mode
// as the library's open asks for it: writes the request, then reads until the bytes read
// hold as many as the reply's length field says. The round trip in ms, or -1.
double bare_round_trip(int fd, const Bytes& request) {
    const auto start = Clock::now();
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
    std::uint8_t reply[VAKOR_REPLY_SIZE];
    std::size_t got = 0;
    while (got < 3 || got < static_cast<std::size_t>(reply[1] | reply[2] << 8)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2500) <= 0) return -1;
        const ssize_t n = read(fd, reply + got, sizeof reply - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EAGAIN) {
            return -1;
        }
    }
    return ms_since(start);
}

// A reply=length pass-through's round trip on this line against the minimal client: the
// figures go to the log (the benchmark's rows for the real drivers); the bound is generous.
TEST_F(LineTest, ReplyLengthRoundTripAgainstAMinimalClient) {
    if (server_ != nullptr) GTEST_SKIP() << "a network port: bench_net's row N4 measures it";
    constexpr int kCalls = 40;
    map_with_options("reply=length");
    open({115200, "8N1"});
    far().set_responder(
        [](const Bytes& request) { return sim::build_reply(sim::ReplySpec{}, sim::parse_request(request)); });
    std::vector<double> library;
    for (int i = 0; i < 3 + kCalls; ++i) {
        std::int32_t length = 4;
        std::uint8_t got[VAKOR_REPLY_SIZE] = {};
        const auto start = Clock::now();
        ASSERT_EQ(Vakor_PassThroughCmd(port(), &length, "0102", got), VAKOR_OK);
        if (i >= 3) library.push_back(ms_since(start));
    }
    close();

    const std::string path = ends().lib.empty() ? far().slave_path() : ends().lib;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_TRUE(sim::make_raw(fd) && sim::set_line(fd, 115200, 8, 'N', false));
    serial_struct serial{};
    const bool low_latency = ioctl(fd, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY) == 0;
    if (low_latency) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &serial);
    }
    const Bytes request = sim::make_packet({0x10, 0x01, 0x02});
    std::vector<double> bare;
    for (int i = 0; i < 3 + kCalls; ++i) {
        const double ms = bare_round_trip(fd, request);
        ASSERT_GE(ms, 0) << "the minimal client's exchange " << i;
        if (i >= 3) bare.push_back(ms);
    }
    if (low_latency && ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags &= ~ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &serial);
    }
    ::close(fd);
    const double lib = median(library), floor = median(bare);
    std::printf(
        "@@figure reply=length round trip on %s at 115200: library median %.3f ms, minimal client "
        "median %.3f ms (%d calls each), %+.3f ms\n",
        ends().driver.c_str(), lib, floor, kCalls, lib - floor);
    RecordProperty("library_median_ms", std::to_string(lib));
    RecordProperty("minimal_client_median_ms", std::to_string(floor));
    EXPECT_LT(lib, floor + 5.0) << "a generous bound: the benchmark's target is 0.5 ms";
}

}  // namespace
}  // namespace vakor::line
