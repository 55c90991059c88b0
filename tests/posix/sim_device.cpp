// SPDX-License-Identifier: MIT
// The test device on its own, seen from a descriptor opened on its link, as the library
// would open it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "sim/device.hpp"
#include "sim/line.hpp"
#include "sim_support.hpp"

namespace vakor::sim::test {
namespace {

// Builds a request frame: 0x10 goes ahead of the data and make_packet adds five bytes around that
// body. With no data the result is 01 06 00 10 17 E8, so even the smallest request has an index 3,
// and the first data byte, if there is one, sits at index 4.
Bytes request(const Bytes& data) {
    Bytes body{0x10};
    body.insert(body.end(), data.begin(), data.end());
    return make_packet(body);
}

// One device linked as COM1 in its own directory, with the test holding the slave's descriptor as
// the library would. Tests write requests to fd and compare what they read back with the device's
// own log.
class DeviceTest : public testing::Test {
protected:
    void SetUp() override {
        // The device must come first: its constructor makes the link that the next line opens.
        device = std::make_unique<Device>(dir.path(), "COM1");
        // O_NOCTTY keeps the slave from becoming the test process's controlling terminal.
        fd = ::open(device->link_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // A fatal failure here skips the test body, but TearDown still runs, hence its check for a
        // negative fd.
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
    }
    // Sets the line's speed and stop bits from the slave's side, as the library would.
    void set_line(speed_t speed, bool two_stop) {
        termios t{};
        // Starts from the current settings so that only speed and stop bits change and the raw
        // mode stays. A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        if (two_stop)
            t.c_cflag |= CSTOPB;
        else
            t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    }

    // Declared before the device so that it is destroyed after it: the device can still remove its
    // link while the directory exists.
    TempDir dir;
    std::unique_ptr<Device> device;
    int fd = -1;
};

// The inner block bounds the device's life, so the last check sees the directory after the
// destructor has run.
TEST(DeviceLink, PointsAtTheSlaveWhichIsRawAndGoesWithTheDevice) {
    TempDir dir;
    std::string link;
    {
        Device device(dir.path(), "COM7");
        link = device.link_path();
        EXPECT_EQ(link, dir.path() + "/COM7");
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), device.slave_path());
        const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        // A new Linux pty starts with line editing, echo, signal characters and CR translation on,
        // so these zeros show that the device switched them off. Otherwise binary packets would be
        // altered, echoed or held back until a newline.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        // With VMIN 1 and VTIME 0 a blocking read returns as soon as one byte is there, with no
        // timer of its own.
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        ::close(fd);
    }
    EXPECT_FALSE(std::filesystem::is_symlink(link));
}

// Whether the name may be taken over depends on what is there: a dangling link is replaced, while
// a link to an existing pty or a regular file makes the constructor throw and is left as it was.
TEST(DeviceLink, ReplacesAStaleLinkAndRefusesALiveOneOrAFile) {
    TempDir dir;
    const std::string stale = dir.path() + "/COM1";
    ASSERT_EQ(::symlink("/dev/pts/this-is-gone", stale.c_str()), 0);
    {
        Device device(dir.path(), "COM1");
        EXPECT_EQ(std::filesystem::read_symlink(stale).string(), device.slave_path());
        // A second device on the same name finds a live link and leaves it alone.
        EXPECT_THROW(Device(dir.path(), "COM1"), std::runtime_error);
        EXPECT_EQ(std::filesystem::read_symlink(stale).string(), device.slave_path());
    }
    const std::string file = dir.path() + "/COM2";
    { std::ofstream(file) << "keep me"; }
    EXPECT_THROW(Device(dir.path(), "COM2"), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    // The directory has to exist beforehand; the constructor does not create it.
    EXPECT_THROW(Device(dir.path() + "/missing", "COM1"), std::runtime_error);
}

// Sends 0x00 to 0xFF, then CR, LF, XON and XOFF again in a write of their own: the bytes a
// terminal that is not raw would translate or swallow.
TEST_F(DeviceTest, RecordsEveryByteValueWithArrivalTimes) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    const auto before = Clock::now();
    write_all(fd, all);
    write_all(fd, {0x0D, 0x0A, 0x11, 0x13});
    // 256 bytes from the first write and 4 from the second.
    ASSERT_TRUE(device->wait_received(260, milliseconds(2000)));
    Bytes expected = all;
    expected.insert(expected.end(), {0x0D, 0x0A, 0x11, 0x13});
    EXPECT_EQ(device->received(), expected);
    Bytes joined;
    // Starting from a time taken before the first write also bounds the first arrival from below.
    // How the bytes are divided among arrivals depends on scheduling, so only their order, times
    // and joined content are checked.
    auto last = before;
    for (const Arrival& a : device->arrivals()) {
        EXPECT_GE(a.at, last);
        last = a.at;
        joined.insert(joined.end(), a.bytes.begin(), a.bytes.end());
    }
    EXPECT_EQ(joined, expected);
    // This wait has to time out: a 261st byte would mean that something was recorded twice or made
    // up.
    EXPECT_FALSE(device->wait_received(261, milliseconds(50)));
}

TEST_F(DeviceTest, PacketTriggerWaitsForTheWholePacket) {
    const Bytes answer{0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9};
    device->queue(reply(answer));
    const Bytes req = request({0x01, 0x02});
    // Five of the eight bytes, 01 08 00 10 01. The length field is already complete, so the device
    // knows that three more are due and must hold its answer.
    write_all(fd, Bytes(req.begin(), req.begin() + 5));
    EXPECT_TRUE(read_burst(fd, milliseconds(150), milliseconds(10)).empty());
    // Not idle, because the queued reply is still waiting for its trigger.
    EXPECT_FALSE(device->wait_idle(milliseconds(10)));
    write_all(fd, Bytes(req.begin() + 5, req.end()));
    EXPECT_EQ(read_n(fd, answer.size(), milliseconds(2000)), answer);
    EXPECT_TRUE(device->wait_idle(milliseconds(2000)));
    const auto log = device->exchanges();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].request, req);
    EXPECT_EQ(log[0].reply, answer);
    EXPECT_EQ(log[0].trigger, Trigger::Packet);
}

// A Bytes trigger fires on a count of input bytes, whatever they contain. The count restarts after
// each trigger: 55 66 77 satisfies the first reply's 3, and 88 99 the second's 2, although 77 88
// 99 came in one write.
TEST_F(DeviceTest, BytesTriggerCountsFromThePreviousTrigger) {
    Reply first{Trigger::Bytes, 3, {{0, {0xA1}}}};
    Reply second{Trigger::Bytes, 2, {{0, {0xA2}}}};
    device->queue(first);
    device->queue(second);
    // Two bytes of the three needed, so nothing may come back yet.
    write_all(fd, {0x55, 0x66});
    EXPECT_TRUE(read_burst(fd, milliseconds(100), milliseconds(10)).empty());
    // The third byte starts the first reply; the two after it, sent together, the second.
    write_all(fd, {0x77, 0x88, 0x99});
    EXPECT_EQ(read_n(fd, 2, milliseconds(2000)), (Bytes{0xA1, 0xA2}));
    ASSERT_TRUE(device->wait_exchanges(2, milliseconds(2000)));
    const auto log = device->exchanges();
    EXPECT_EQ(log[0].request, (Bytes{0x55, 0x66, 0x77}));
    EXPECT_EQ(log[1].request, (Bytes{0x88, 0x99}));
    EXPECT_EQ(log[1].trigger, Trigger::Bytes);
}

TEST_F(DeviceTest, NowTriggerSendsWithoutInputAndSilenceSendsNothing) {
    device->queue(Reply{Trigger::Now, 0, {{0, {0xEE, 0xFF}}}});
    EXPECT_EQ(read_n(fd, 2, milliseconds(2000)), (Bytes{0xEE, 0xFF}));
    // A default Reply waits for a packet and has no chunks. It uses up one request and is logged
    // with an empty reply, so the 0x42 queued behind it answers the second request, not the first.
    device->queue(Reply{});  // the next request gets no answer
    device->queue(reply({0x42}));
    write_all(fd, request({0x01}));
    EXPECT_TRUE(read_burst(fd, milliseconds(150), milliseconds(10)).empty());
    write_all(fd, request({0x02}));
    EXPECT_EQ(read_n(fd, 1, milliseconds(2000)), (Bytes{0x42}));
    ASSERT_TRUE(device->wait_exchanges(3, milliseconds(2000)));
    const auto log = device->exchanges();
    EXPECT_EQ(log[0].trigger, Trigger::Now);
    EXPECT_TRUE(log[1].reply.empty());
    EXPECT_EQ(log[1].request, request({0x01}));
    EXPECT_EQ(log[2].reply, (Bytes{0x42}));
}

// Each pause inside a reply, measured between the arrivals of the two parts.
class DevicePause : public DeviceTest, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(DevicePause, SeparatesTheChunksByAtLeastThePause) {
    const std::uint32_t pause = GetParam();
    // Each chunk is a delay in milliseconds and its bytes: three bytes at once, then the other
    // four of the same seven-byte packet after the pause.
    device->queue(Reply{Trigger::Packet, 0, {{0, {0x01, 0x07, 0x00}}, {pause, {0x10, 0x00, 0x16, 0xE9}}}});
    const auto t_request = Clock::now();
    write_all(fd, request({}));
    const Bytes head = read_n(fd, 3, milliseconds(2000));
    const auto t0 = Clock::now();
    const Bytes tail = read_n(fd, 4, milliseconds(2000));
    const auto t1 = Clock::now();
    EXPECT_EQ(head, (Bytes{0x01, 0x07, 0x00}));
    EXPECT_EQ(tail, (Bytes{0x10, 0x00, 0x16, 0xE9}));
    // The head leaves after the request, the tail at least the pause after the head: so the tail
    // cannot arrive sooner than the pause after the request, however late this side saw the head
    // (t0, which on a loaded machine can be most of the pause late).
    EXPECT_GE(ms_between(t_request, t1), static_cast<double>(pause));
    // The upper bound runs from the head's arrival, so a late start of the reply does not count
    // against it. The 250 ms are slack for a loaded machine.
    EXPECT_LE(ms_between(t0, t1), pause + 250.0);
}

INSTANTIATE_TEST_SUITE_P(Pauses, DevicePause, testing::Values(25u, 80u, 300u));

// The first chunk's delay counts from the trigger, here the completed packet. The clock starts
// before the write, so the measured time includes the whole delay; the lower bound leaves 2 ms for
// rounding.
TEST_F(DeviceTest, DelayBeforeTheFirstChunkRunsFromTheRequest) {
    device->queue(Reply{Trigger::Packet, 0, {{120, {0x5A}}}});
    const auto t0 = Clock::now();
    write_all(fd, request({0x09}));
    EXPECT_EQ(read_n(fd, 1, milliseconds(2000)), (Bytes{0x5A}));
    const double waited = ms_between(t0, Clock::now());
    EXPECT_GE(waited, 118.0);
    EXPECT_LE(waited, 120.0 + 250.0);
}

struct SplitCase {
    // Becomes the last part of the test's name, so it has to be unique within the suite and made
    // of letters, digits or underscores.
    const char* name;
    std::vector<Bytes> writes;    // written one after the other
    std::vector<Bytes> requests;  // the packets the device should see, in order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in SplitCase's namespace.
// Failures then show the case's name and not a dump of its bytes.
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceSplit : public DeviceTest, public testing::WithParamInterface<SplitCase> {};

TEST_P(DeviceSplit, CutsRequestsOutOfTheStream) {
    const SplitCase& c = GetParam();
    // Every request gets a one-byte answer. Index 3 exists in each, since the shortest packet has
    // six bytes.
    device->set_responder([](const Bytes& req) { return std::vector<Chunk>{{0, {req[3]}}}; });
    for (const Bytes& w : c.writes) write_all(fd, w);
    ASSERT_TRUE(device->wait_exchanges(c.requests.size(), milliseconds(2000)));
    // Waits for one exchange too many and expects the timeout, so that a packet cut out of the
    // garbage by mistake would be caught even if it came late.
    EXPECT_FALSE(device->wait_exchanges(c.requests.size() + 1, milliseconds(100)));
    const auto log = device->exchanges();
    ASSERT_EQ(log.size(), c.requests.size());
    for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].request, c.requests[i]) << i;
}

// p0 is 01 06 00 10 17 E8, p1 is 01 08 00 10 01 02 1A E5 and p2 is 01 08 00 10 AB 0C BE 41. The
// cases below cut and join these bytes, with indices 1 and 2 as the length field.
const Bytes p0 = request({});
const Bytes p1 = request({0x01, 0x02});
const Bytes p2 = request({0xAB, 0x0C});

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DeviceSplit,
    testing::Values(
        SplitCase{"TwoInOneWrite", {cat({p1, p2})}, {p1, p2}},
        SplitCase{"ByteByByte", {{p1[0]}, {p1[1]}, {p1[2]}, Bytes(p1.begin() + 3, p1.end())}, {p1}},
        SplitCase{"GarbageBefore", {cat({{0xFF, 0x00, 0x55}, p0})}, {p0}},
        // 0x01 with a length too short or too long to be a request, then a packet.
        SplitCase{"ShortLength", {cat({{0x01, 0x03, 0x00}, p1})}, {p1}},
        SplitCase{"LongLength", {cat({{0x01, 0x00, 0x01}, p2})}, {p2}},
        // The garbage's 0x01 sits right before the packet's own start byte.
        SplitCase{"StartByteTwice", {cat({{0x01}, p0})}, {p0}},
        // A length that crosses writes, with a packet after.
        SplitCase{
            "SplitLength", {{0x01, 0x08}, cat({{0x00}, Bytes(p1.begin() + 3, p1.end()), p0})}, {p1, p0}}),
    [](const testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.name); });

TEST_F(DeviceTest, ResponderAnswersWhatNoQueuedReplyWaitsFor) {
    std::vector<Bytes> seen;
    // The responder receives the whole packet, so req[4] is the first data byte: 0x22 for the
    // second request.
    device->set_responder([&seen](const Bytes& req) {
        seen.push_back(req);
        return std::vector<Chunk>{{0, {0xC0, req[4]}}};
    });
    device->queue(reply({0xD0}));
    write_all(fd, request({0x11}));
    EXPECT_EQ(read_n(fd, 1, milliseconds(2000)), (Bytes{0xD0}));  // the queued reply first
    // Lets the queued reply finish first, so that the next request finds the queue empty and falls
    // to the responder.
    ASSERT_TRUE(device->wait_idle(milliseconds(2000)));
    write_all(fd, request({0x22}));
    EXPECT_EQ(read_n(fd, 2, milliseconds(2000)), (Bytes{0xC0, 0x22}));
    // The exchange is awaited before `seen` is read, since the responder fills it while the device
    // handles a request. One entry shows that the request answered from the queue never reached
    // the responder.
    ASSERT_TRUE(device->wait_exchanges(2, milliseconds(2000)));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], request({0x22}));
    // A responder that returns nothing keeps the device silent.
    device->set_responder([](const Bytes&) { return std::vector<Chunk>{}; });
    write_all(fd, request({0x33}));
    ASSERT_TRUE(device->wait_exchanges(3, milliseconds(2000)));
    EXPECT_TRUE(read_burst(fd, milliseconds(100), milliseconds(10)).empty());
}

// With the timeout, an unfinished packet is forgotten after 60 ms without its remaining bytes. The
// 200 ms of listening outlast that, so the next request is parsed from its own start byte.
TEST_F(DeviceTest, RequestTimeoutDropsAStrayPartialPacket) {
    device->set_request_timeout(milliseconds(60));
    device->set_responder([](const Bytes&) { return std::vector<Chunk>{{0, {0x99}}}; });
    // 01 FF 00 announces a 255-byte packet that never comes.
    write_all(fd, {0x01, 0xFF, 0x00});
    EXPECT_TRUE(read_burst(fd, milliseconds(200), milliseconds(10)).empty());
    write_all(fd, request({0x01}));
    EXPECT_EQ(read_n(fd, 1, milliseconds(2000)), (Bytes{0x99}));
    ASSERT_TRUE(device->wait_exchanges(1, milliseconds(1000)));
    EXPECT_EQ(device->exchanges()[0].request, request({0x01}));
}

// The counterpart of the timeout test: 0 turns the timeout off. The stray 01 FF 00 still claims
// 255 bytes, and with the seven-byte request only ten have come, so the request is taken as part
// of that packet and no exchange is logged.
TEST_F(DeviceTest, WithoutRequestTimeoutTheStrayStartSwallowsTheNextRequest) {
    device->set_request_timeout(milliseconds(0));
    device->set_responder([](const Bytes&) { return std::vector<Chunk>{{0, {0x99}}}; });
    write_all(fd, {0x01, 0xFF, 0x00});
    EXPECT_TRUE(read_burst(fd, milliseconds(200), milliseconds(10)).empty());
    write_all(fd, request({0x01}));
    EXPECT_TRUE(read_burst(fd, milliseconds(150), milliseconds(10)).empty());
    EXPECT_TRUE(device->exchanges().empty());
}

TEST_F(DeviceTest, HangUpEndsTheLineAndDropsQueuedReplies) {
    // This reply waits for a packet that never comes, so it is still queued when the line is hung
    // up.
    device->queue(reply({0x01}));
    device->hang_up();
    EXPECT_EQ(device->master_fd(), -1);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    // poll reports POLLHUP and POLLERR even though only POLLIN was asked for.
    EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
    std::uint8_t b;
    // After the hang-up a read gives either end of file or an error; both count, a byte does not.
    EXPECT_LE(::read(fd, &b, 1), 0);
    device->queue(reply({0x02}));
    // Idle straight away: the reply queued before the hang-up was dropped, and the one queued
    // after it was not kept.
    EXPECT_TRUE(device->wait_idle(milliseconds(10)));
    // The link stays (it still names this device's pty) until the device goes.
    EXPECT_TRUE(std::filesystem::is_symlink(device->link_path()));
}

// The second chunk is 5 s away, so a hang_up that waited for the pause to run out would exceed the
// 1 s bound. The log must hold only the byte that was really sent.
TEST_F(DeviceTest, HangUpDuringAPauseEndsPromptly) {
    device->queue(Reply{Trigger::Now, 0, {{0, {0x01}}, {5000, {0x02}}}});
    EXPECT_EQ(read_n(fd, 1, milliseconds(2000)), (Bytes{0x01}));
    const auto t0 = Clock::now();
    device->hang_up();
    EXPECT_LT(ms_between(t0, Clock::now()), 1000.0);
    EXPECT_EQ(device->exchanges()[0].reply, (Bytes{0x01}));
}

struct PaceCase {
    const char* name;
    speed_t speed;
    bool two_stop;
    int data_bits;
    bool parity;
    // Start, data, parity and stop bits together, worked out by hand so that the expected time
    // does not rest on the device's own sum.
    double bits_per_char;
    // The speed again as a plain number, since a speed_t constant need not equal its rate.
    double baud;
};

void PrintTo(const PaceCase& c, std::ostream* os) {
    *os << c.name;
}

class DevicePace : public DeviceTest, public testing::WithParamInterface<PaceCase> {};

TEST_P(DevicePace, TakesTheWireTimeOfTheLine) {
    const PaceCase& c = GetParam();
    set_line(c.speed, c.two_stop);
    // Speed and stop bits reach the device through the terminal settings made above; data bits and
    // parity are told to it here.
    device->set_pace(true, c.data_bits, c.parity);
    const Bytes answer(96, 0x5A);
    device->queue(reply(answer));
    const auto t0 = Clock::now();
    write_all(fd, request({}));
    EXPECT_EQ(read_n(fd, answer.size(), milliseconds(5000)), answer);
    const double took = ms_between(t0, Clock::now());
    // For 96 characters: 10 bits at 9600 baud make 100 ms, 11 bits 110 ms, and 10 bits at 4800
    // baud 200 ms. The bounds allow 3% below for rounding and 400 ms above for a busy machine.
    const double wire = 96 * c.bits_per_char * 1000.0 / c.baud;
    EXPECT_GE(took, wire * 0.97) << "wire time " << wire << " ms";
    EXPECT_LE(took, wire + 400.0) << "wire time " << wire << " ms";
}

INSTANTIATE_TEST_SUITE_P(Frames, DevicePace,
                         testing::Values(PaceCase{"B9600_8N1", B9600, false, 8, false, 10, 9600},
                                         PaceCase{"B9600_8N2", B9600, true, 8, false, 11, 9600},
                                         PaceCase{"B4800_7E1", B4800, false, 7, true, 10, 4800}),
                         [](const testing::TestParamInfo<PaceCase>& i) { return std::string(i.param.name); });

// The settings are made on the slave and read from the master's descriptor, which on Linux reports
// the slave's termios. Pacing needs this, as the device follows whatever rate the other side sets.
TEST_F(DeviceTest, ReadsTheRateFromTheSlaveThroughTheMaster) {
    set_line(B19200, true);
    const LineRate rate = read_line_rate(device->master_fd());
    EXPECT_EQ(rate.baud, 19200u);
    EXPECT_TRUE(rate.two_stop_bits);
}

TEST(CharTime, CountsStartDataParityAndStopBits) {
    // 10 bits / 9600 baud is 1041666.67 ns, cut down to whole nanoseconds.
    EXPECT_EQ(char_time_ns({9600, false}, 8, false), 1'041'666u);  // 10 bits
    EXPECT_EQ(char_time_ns({9600, true}, 8, true), 1'250'000u);    // 12 bits
    // Two stop bits with 5 data bits count as one and a half, giving 7.5 bits in all.
    EXPECT_EQ(char_time_ns({9600, true}, 5, false), 781'250u);     // 1 + 5 + 1.5
    EXPECT_EQ(char_time_ns({250000, false}, 7, true), 40'000u);    // 10 bits at a custom rate
    // A rate of 0 gives a time of 0 rather than a division by zero.
    EXPECT_EQ(char_time_ns({0, false}, 8, false), 0u);
}

TEST(MakePacket, FramesTheBodyWithLengthAndCheckBytes) {
    // The length counts the whole packet, the body plus five, low byte first. The last two bytes
    // are the XOR of everything before them and its complement: 01 ^ 06 ^ 00 ^ 10 = 17, then E8.
    EXPECT_EQ(make_packet({0x10}), (Bytes{0x01, 0x06, 0x00, 0x10, 0x17, 0xE8}));
    EXPECT_EQ(make_packet({0x10, 0xAB, 0x0C}), (Bytes{0x01, 0x08, 0x00, 0x10, 0xAB, 0x0C, 0xBE, 0x41}));
    EXPECT_EQ(make_packet({0x10, 0x00}), (Bytes{0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9}));
    const Bytes big = make_packet(Bytes(300, 0x00));
    // 300 + 5 = 305 = 0x0131, which needs both length bytes: 0x31, then 0x01.
    EXPECT_EQ(big.size(), 305u);
    EXPECT_EQ(big[1], 0x31);
    EXPECT_EQ(big[2], 0x01);
}

// A device serving the far end of a line it is given. Each case makes the line: the
// device's end (what FarEnd names) and the test's end, which plays the library.
struct ServedLine {
    std::string where;
    int peer = -1;     // the test's end
    int keep = -1;     // held for the line's life (a pty's slave, a listening socket)
    std::string path;  // a socket file to remove
    // Closes only what was opened, so a line whose setup failed halfway can be destroyed too. The
    // socket file needs its own unlink because it outlives the descriptor bound to it.
    ~ServedLine() {
        for (int fd : {peer, keep})
            if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// The test's end is a pty master; the device serves its slave, by path.
void pty_line(ServedLine& line, const std::string&) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    line.peer = master;
    // Holding the slave open keeps the master from seeing a hang-up when the device closes its own
    // descriptor.
    line.keep = slave;
    line.where = ::ttyname(slave);
}

// A listening socket; the device connects, the test accepts once it has.
int listening(int family, sockaddr* address, socklen_t length) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Once listen has succeeded the kernel completes connections by itself. This lets SetUp
    // construct the device, which connects, and call accept afterwards on the same thread.
    if (fd < 0 || ::bind(fd, address, length) != 0 || ::listen(fd, 1) != 0) return -1;
    return fd;
}

void unix_line(ServedLine& line, const std::string& dir) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    line.path = dir + "/far.sock";
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", line.path.c_str());
    line.keep = listening(AF_UNIX, reinterpret_cast<sockaddr*>(&un), sizeof un);
    ASSERT_GE(line.keep, 0) << line.path;
    line.where = "unix:" + line.path;
}

void tcp_line(ServedLine& line, const std::string&) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one; getsockname below reads it back for
    // the device's address.
    line.keep = listening(AF_INET, reinterpret_cast<sockaddr*>(&in), sizeof in);
    ASSERT_GE(line.keep, 0);
    socklen_t length = sizeof in;
    ASSERT_EQ(::getsockname(line.keep, reinterpret_cast<sockaddr*>(&in), &length), 0);
    line.where = "tcp:127.0.0.1:" + std::to_string(ntohs(in.sin_port));
}

struct ServeCase {
    const char* name;
    // Makers return void and fill the line by reference, as ASSERT macros require. The string is a
    // directory for files, which only the Unix socket uses.
    void (*make)(ServedLine&, const std::string&);
};

class DeviceServing : public testing::TestWithParam<ServeCase> {
protected:
    void SetUp() override {
        GetParam().make(line, dir.path());
        // An ASSERT that fails inside the maker returns from the maker only; this check stops
        // SetUp before a device is built on a half-made line.
        ASSERT_FALSE(HasFatalFailure());
        device = std::make_unique<Device>(FarEnd{line.where});
        if (line.peer < 0) {  // a socket: the device has connected by now
            line.peer = ::accept4(line.keep, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(line.peer, 0);
        }
    }

    // Destroyed in reverse order: first the device, then the line with its descriptors and socket
    // file, last the directory that held the file.
    TempDir dir;
    ServedLine line;
    std::unique_ptr<Device> device;
};

TEST_P(DeviceServing, AnswersRequestsAndHangsUp) {
    // The device serves a line it was given and makes no link, so link_path is empty and
    // slave_path repeats the far end's name.
    EXPECT_EQ(device->link_path(), "");
    EXPECT_EQ(device->slave_path(), line.where);
    // Echoing the request's last check byte, 0xB3 here, ties the answer to this request and shows
    // that the packet arrived to its end.
    device->set_responder([](const Bytes& req) { return std::vector<Chunk>{{0, {0x01, 0x02, req.back()}}}; });
    const Bytes req = request({0xAB, 0x00, 0xFF});
    write_all(line.peer, req);
    EXPECT_EQ(read_n(line.peer, 3, milliseconds(2000)), (Bytes{0x01, 0x02, req.back()}));
    ASSERT_TRUE(device->wait_exchanges(1, milliseconds(2000)));
    EXPECT_EQ(device->received(), req);
    EXPECT_TRUE(device->wait_delivered(milliseconds(2000)));
    // The device's end goes away: a socket's peer reads its end, a pty's master its slave's
    // close (the test still holds the slave, so only the data stop).
    device->hang_up();
    if (std::string(GetParam().name) != "Terminal") {
        EXPECT_EQ(read_n(line.peer, 1, milliseconds(2000)), Bytes{});
    }
}

INSTANTIATE_TEST_SUITE_P(FarEnds, DeviceServing,
                         testing::Values(ServeCase{"Terminal", pty_line}, ServeCase{"UnixSocket", unix_line},
                                         ServeCase{"Tcp", tcp_line}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DeviceServingTerminal, SetsTheTerminalsRateAndStopBits) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    {
        Device device(FarEnd{::ttyname(slave)});
        // 31250 has no speed_t constant of its own, so this also covers custom rates.
        ASSERT_TRUE(device.set_line(31250, 7, 'E', true));
        // Read through the master while the device still exists, and compared with what set_line
        // was given.
        const LineRate rate = read_line_rate(master);
        EXPECT_EQ(rate.baud, 31250u);
        EXPECT_TRUE(rate.two_stop_bits);
        termios t{};
        ASSERT_EQ(::tcgetattr(slave, &t), 0);
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u) << "the served terminal is raw";
    }
    ::close(master);
    ::close(slave);
}

TEST(DeviceServingErrors, AFarEndThatCannotBeOpenedThrows) {
    TempDir dir;
    // Covers a terminal path and a socket file that do not exist, then TCP addresses with a host
    // name, with port 0 and with no port. The constructor itself must throw, so a caller never
    // holds a device without a line.
    for (const std::string& where :
         {dir.path() + "/missing-tty", "unix:" + dir.path() + "/missing.sock", std::string("tcp:localhost:1"),
          std::string("tcp:127.0.0.1:0"), std::string("tcp:127.0.0.1")}) {
        EXPECT_THROW(Device{FarEnd{where}}, std::runtime_error) << where;
    }
}

}  // namespace
}  // namespace vakor::sim::test
