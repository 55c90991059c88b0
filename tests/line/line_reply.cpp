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
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "line_fixture.hpp"
#include "reply_ends.hpp"
#include "sim/line.hpp"
#include "sim/replies.hpp"

namespace vakor::line {
namespace {

const Bytes& kReply = test::reply_to_0102();

// The table every mapped port runs (reply_ends.hpp), named in this suite's words.
using test::ReplyEndCase;

// "pauses_20_and_30_kept" as "Pauses20And30Kept".
std::string camel_case(const char* name) {
    std::string out;
    bool up = true;
    for (; *name != '\0'; ++name) {
        if (*name == '_') {
            up = true;
        } else {
            out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*name))) : *name;
            up = false;
        }
    }
    return out;
}

class ReplyEnd : public LineTest, public ::testing::WithParamInterface<ReplyEndCase> {};

TEST_P(ReplyEnd, AsTheMappingLinesOptionsSay) {
    const ReplyEndCase& c = GetParam();
    if (c.one_burst && !driver().burst_in_one_read)
        GTEST_SKIP()
            << "this line hands a burst over in pieces: trailing bytes may come after the reply's end";
    map_with_options(c.options);
    open({115200, "8N1"});
    const char command[] = "0102";
    std::int32_t length = 4;
    std::uint8_t got[VAKOR_REPLY_SIZE] = {};
    // What came after a reply is dropped by the next transmit's purge, once it is all on the line.
    const auto settle = [&] {
        ASSERT_TRUE(far().wait_idle(2s));
        std::this_thread::sleep_for(50ms);
    };
    test::play_reply_end(
        c,
        [&] {
            sim::Reply reply;
            reply.chunks = c.reply;
            far().queue(reply);
            length = 4;
            const auto start = Clock::now();
            const std::int32_t result = Vakor_PassThroughCmd(port(), &length, command, got);
            const double took = ms_since(start);
            return test::ReplyEndOutcome{result, result == VAKOR_OK ? Bytes(got, got + length) : Bytes{}, took};
        },
        settle);
    settle();
    ASSERT_FALSE(HasFatalFailure());
    far().set_responder(
        [](const Bytes& request) { return sim::build_reply(sim::ReplySpec{}, sim::parse_request(request)); });
    length = 4;
    ASSERT_EQ(Vakor_PassThroughCmd(port(), &length, command, got), VAKOR_OK);
    EXPECT_EQ(Bytes(got, got + length), kReply);
}

INSTANTIATE_TEST_SUITE_P(Options, ReplyEnd, ::testing::ValuesIn(test::reply_end_cases()),
                         [](const auto& test) { return camel_case(test.param.name); });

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
