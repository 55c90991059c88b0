// SPDX-License-Identifier: MIT
// The POSIX layer's overlapped transfers through platform.hpp, on pseudo-terminals: the
// Win32 read timing, cancel, purge, binary transparency, volume, hang-up and a close
// from another thread. Time bounds are generous (busy machines); figures go to bench/.
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstring>
#include <numeric>

#include "platform/posix/transfers.hpp"
#include "pty_fixture.hpp"
#include "send_gaps.hpp"

namespace vakor::test {
namespace {

using namespace sys;

constexpr DWORD kFill = 0xEE;

// One overlapped read started on construction, with its own event and buffer.
// reply: a reply read (posix::read_reply) instead of ReadFile.
struct PendingRead {
    PendingRead(HANDLE port_handle, DWORD capacity, bool reply = false)
        : port(port_handle), buffer(capacity, kFill) {
        event = CreateEventA(nullptr, 1, 0, nullptr);
        overlapped.hEvent = event;
        started_at = Clock::now();
        finished_at_once = (reply ? posix::read_reply(port, buffer.data(), capacity, nullptr, &overlapped)
                                  : ReadFile(port, buffer.data(), capacity, nullptr, &overlapped)) != 0;
        start_error = finished_at_once ? 0 : GetLastError();
    }
    ~PendingRead() { CloseHandle(event); }
    PendingRead(const PendingRead&) = delete;
    PendingRead& operator=(const PendingRead&) = delete;

    // The result, waiting for it; the error is 0 on success.
    std::pair<DWORD, DWORD> result() {
        DWORD count = 0;
        const BOOL ok = GetOverlappedResult(port, &overlapped, &count, 1);
        return {count, ok ? 0 : GetLastError()};
    }
    Bytes received(DWORD count) const { return Bytes(buffer.begin(), buffer.begin() + count); }

    HANDLE port;
    HANDLE event = nullptr;
    OVERLAPPED overlapped{};
    Bytes buffer;
    Clock::time_point started_at;
    bool finished_at_once = false;
    DWORD start_error = 0;
};

// Plays bytes into the master from a thread: each chunk after its pause.
struct Chunk {
    int pause_ms;
    std::string bytes;
};

class Player {
public:
    Player(const Pty& pty, std::vector<Chunk> chunks)
        : thread_([&pty, chunks = std::move(chunks)] {
              for (const Chunk& c : chunks) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
                  pty.send(c.bytes);
              }
          }) {}
    ~Player() { thread_.join(); }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

private:
    std::thread thread_;
};

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

class LayerTransfers : public PtyTest {
protected:
    void SetUp() override { port_ = open_layer_port(); }
    void TearDown() override {
        if (port_ != nullptr) CloseHandle(port_);
    }
    void set_timeouts(COMMTIMEOUTS timeouts) { ASSERT_TRUE(SetCommTimeouts(port_, &timeouts)); }
    // Waits until n bytes wait in the slave's input (the master's writes are delivered
    // by the kernel a moment later).
    void wait_input(int n) {
        for (int i = 0; i < 500; ++i) {
            int waiting = 0;
            ioctl(pty_.slave(), FIONREAD, &waiting);
            if (waiting >= n) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "input did not arrive";
    }
    HANDLE port_ = nullptr;
};

// The interval: a pause shorter than 50 ms inside a burst stays in one read; a longer one
// splits it, and the rest waits for the next read.
struct IntervalCase {
    int pause_ms;
    std::vector<std::string> reads;
};

class ReadInterval : public LayerTransfers, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(ReadInterval, SplitsABurstOnlyAtAGapLongerThanTheInterval) {
    Player player(pty_, {{0, "abc"}, {GetParam().pause_ms, "def"}});
    for (const std::string& expected : GetParam().reads) {
        PendingRead read(port_, 255);
        if (!read.finished_at_once) {
            ASSERT_EQ(read.start_error, ERROR_IO_PENDING);
            ASSERT_EQ(WaitForSingleObject(read.event, 5000), WAIT_OBJECT_0);
        }
        const auto [count, error] = read.result();
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(read.received(count), bytes_of(expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadInterval,
                         ::testing::Values(IntervalCase{25, {"abcdef"}}, IntervalCase{80, {"abc", "def"}}),
                         [](const auto& param_info) {
                             return "pause" + std::to_string(param_info.param.pause_ms);
                         });

// A reply read (a mapped serial port with reply=length): what each read returns, reply by
// reply, as the device sends it. The cases that end by the length field run with a 400 ms
// interval, so that "before the interval" is a bound no busy machine reaches.
struct ReplyReadCase {
    const char* name;
    DWORD interval;
    std::vector<Chunk> sent;
    std::vector<std::string> reads;  // what each read returns in turn
    bool early = false;              // the first read ends long before its interval
};

class ReplyRead : public LayerTransfers, public ::testing::WithParamInterface<ReplyReadCase> {};

TEST_P(ReplyRead, EndsAtAWholeReplyByItsLengthAndOtherwiseByTheInterval) {
    const ReplyReadCase& c = GetParam();
    set_timeouts(COMMTIMEOUTS{c.interval, 0, 0, 0, 0});
    Player player(pty_, c.sent);
    bool first = true;
    for (const std::string& expected : c.reads) {
        PendingRead read(port_, 255, true);
        if (!read.finished_at_once) {
            ASSERT_EQ(read.start_error, ERROR_IO_PENDING);
            ASSERT_EQ(WaitForSingleObject(read.event, 5000), WAIT_OBJECT_0);
        }
        const auto [count, error] = read.result();
        const double took = ms_since(read.started_at);
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(read.received(count), bytes_of(expected));
        if (first && c.early) {
            EXPECT_LT(took, 200.0) << "ended by the interval, not by the length field";
        }
        first = false;
    }
}

// A 9-byte reply whose length field says 9; bytes 1 and 2 are the length, low byte first.
const std::string kReply("\x01\x09\x00\x10\x00\x01\x02\x1B\xE4", 9);

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyRead,
    ::testing::Values(
        ReplyReadCase{"whole", 400, {{0, kReply}}, {kReply}, true},
        ReplyReadCase{"pauses_20_and_30_kept",
                      50,
                      {{0, kReply.substr(0, 3)}, {20, kReply.substr(3, 3)}, {30, kReply.substr(6)}},
                      {kReply}},
        ReplyReadCase{"cut_by_80",
                      50,
                      {{0, kReply.substr(0, 3)}, {80, kReply.substr(3)}},
                      {kReply.substr(0, 3), kReply.substr(3)}},
        ReplyReadCase{"trailing_in_the_same_burst", 50, {{0, kReply + "UU"}}, {kReply + "UU"}},
        ReplyReadCase{"trailing_after_10", 400, {{0, kReply}, {10, "UU"}}, {kReply, "UU"}, true},
        ReplyReadCase{"length_field_4",
                      400,
                      {{0, std::string("\x01\x04\x00\x10\x00\x16\xE9", 7)}},
                      {std::string("\x01\x04\x00\x10\x00\x16\xE9", 7)},
                      true},
        ReplyReadCase{"length_field_300",
                      400,
                      {{0, std::string("\x01\x2C\x01\x10\x00\x16\xE9", 7)}},
                      {std::string("\x01\x2C\x01\x10\x00\x16\xE9", 7)},
                      true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(LayerTransfers, NoIntervalRunsBeforeTheFirstByte) {
    Player player(pty_, {{400, "late"}});
    PendingRead read(port_, 255);
    ASSERT_EQ(read.start_error, ERROR_IO_PENDING);
    ASSERT_EQ(WaitForSingleObject(read.event, 5000), WAIT_OBJECT_0);
    const auto [count, error] = read.result();
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(read.received(count), bytes_of("late"));
    EXPECT_GE(ms_since(read.started_at), 390.0);
}

// A byte every 25 ms keeps a read with the 50 ms interval going to the caller's 300 ms
// wait. The sender stamps each write; a read that ended early after two bytes may have been
// more than kLateGapMs apart proves nothing about the interval, and the trial runs again.
TEST_F(LayerTransfers, BytesThatKeepComingDoNotRestartTheWait) {
    for (int trial = 1; trial <= kLateTrials; ++trial) {
        std::atomic<bool> stop{false};
        std::vector<SendSpan> sends;
        sends.reserve(60);
        std::thread trickle([&] {
            for (int i = 0; i < 60 && !stop; ++i) {
                const auto before = Clock::now();
                pty_.send("x");
                sends.emplace_back(before, Clock::now());
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        });
        PendingRead read(port_, 4096);
        ASSERT_EQ(read.start_error, ERROR_IO_PENDING);
        const auto start = Clock::now();
        const DWORD waited_for = WaitForSingleObject(read.event, 300);
        const auto wait_end = Clock::now();
        const bool cancelled = CancelIo(port_) != 0;
        const auto [count, error] = read.result();
        stop = true;
        trickle.join();

        const double worst_gap = widest_gap_ms(sends, wait_end);
        if (waited_for != WAIT_TIMEOUT && worst_gap > kLateGapMs) {
            if (trial == kLateTrials)
                GTEST_SKIP() << "the sender was late in all " << kLateTrials << " trials";
            ASSERT_TRUE(PurgeComm(port_, PURGE_RXCLEAR));  // the next trial starts on a quiet line
            continue;
        }

        const double waited = std::chrono::duration<double, std::milli>(wait_end - start).count();
        EXPECT_EQ(waited_for, WAIT_TIMEOUT) << "the read ended after " << waited << " ms (trial " << trial
                                            << ", widest gap " << worst_gap << " ms)";
        EXPECT_GE(waited, 299.0);
        EXPECT_LT(waited, 800.0);
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
        EXPECT_GT(count, 0u);  // the bytes of the trickle so far
        return;
    }
}

TEST_F(LayerTransfers, WaitOfZeroTimesOutUnlessTheReadFinishedAtOnce) {
    {
        PendingRead read(port_, 16);
        ASSERT_EQ(read.start_error, ERROR_IO_PENDING);
        EXPECT_EQ(WaitForSingleObject(read.event, 0), WAIT_TIMEOUT);
        DWORD count = 99;
        EXPECT_FALSE(GetOverlappedResult(port_, &read.overlapped, &count, 0));
        EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
        EXPECT_LT(ms_since(read.started_at), 200.0);
        EXPECT_TRUE(CancelIo(port_));
        EXPECT_EQ(read.result().second, ERROR_OPERATION_ABORTED);
    }
    pty_.send("full");
    wait_input(4);
    PendingRead read(port_, 4);
    EXPECT_TRUE(read.finished_at_once);
    EXPECT_EQ(WaitForSingleObject(read.event, 0), WAIT_OBJECT_0);
    const auto [count, error] = read.result();
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(read.received(count), bytes_of("full"));
}

// Total timeouts and the MAXDWORD forms: what is read and when the read ends.
struct TimingCase {
    const char* name;
    COMMTIMEOUTS timeouts;
    DWORD capacity;
    std::string waiting;          // on the line before the read starts
    std::vector<Chunk> arriving;  // after it starts
    bool at_once;
    std::string expected;
    double min_ms, max_ms;  // when the read ends
};

void PrintTo(const TimingCase& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(const IntervalCase& c, std::ostream* os) {
    *os << "pause " << c.pause_ms << " ms";
}

class ReadTiming : public LayerTransfers, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(ReadTiming, EndsAsTheTimeoutsSay) {
    const TimingCase& c = GetParam();
    set_timeouts(c.timeouts);
    if (!c.waiting.empty()) {
        pty_.send(c.waiting);
        wait_input(static_cast<int>(c.waiting.size()));
    }
    Player player(pty_, c.arriving);
    PendingRead read(port_, c.capacity);
    EXPECT_EQ(read.finished_at_once, c.at_once);
    if (!read.finished_at_once) {
        ASSERT_EQ(read.start_error, ERROR_IO_PENDING);
        ASSERT_EQ(WaitForSingleObject(read.event, 5000), WAIT_OBJECT_0);
    }
    const double took = ms_since(read.started_at);
    const auto [count, error] = read.result();
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(read.received(count), bytes_of(c.expected));
    EXPECT_GE(took, c.min_ms);
    EXPECT_LE(took, c.max_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTiming,
    ::testing::Values(
        // multiplier 10 x 10 bytes + constant 100: 200 ms for nothing
        TimingCase{"TotalForNothing", {0, 10, 100, 0, 0}, 10, "", {}, false, "", 195, 700},
        // bytes waiting do not end a read short of its count: the total does
        TimingCase{"TotalWithSomeWaiting", {0, 0, 150, 0, 0}, 10, "abc", {}, false, "abc", 145, 650},
        // the interval ends before the total
        TimingCase{"IntervalBeforeTotal", {50, 0, 1000, 0, 0}, 10, "ab", {}, false, "ab", 45, 550},
        // MAXDWORD with no totals: at once, with what is there (or nothing)
        TimingCase{"MaxdwordAtOnce", {MAXDWORD, 0, 0, 0, 0}, 10, "xyz", {}, true, "xyz", 0, 200},
        TimingCase{"MaxdwordAtOnceEmpty", {MAXDWORD, 0, 0, 0, 0}, 10, "", {}, true, "", 0, 200},
        // MAXDWORD, MAXDWORD, constant: the first byte ends it, else the constant. The byte is
        // due 100 ms after the player starts, which is before the read starts: a loaded machine
        // can take a good part of that from the read's side, hence the lower bound of 50.
        TimingCase{
            "FirstByteEndsIt", {MAXDWORD, MAXDWORD, 2000, 0, 0}, 10, "", {{100, "q"}}, false, "q", 50, 1500},
        TimingCase{"FirstByteNeverComes", {MAXDWORD, MAXDWORD, 200, 0, 0}, 10, "", {}, false, "", 195, 700},
        // a full count ends the read at once, whatever the timing
        TimingCase{"FullCount", {50, 0, 0, 0, 0}, 3, "abcdef", {}, true, "abc", 0, 200}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(LayerTransfers, TotalCutsAStreamThatKeepsTheIntervalFromRunningOut) {
    // A byte every 20 ms against an interval of 100: the player may fall 80 ms behind (a
    // loaded machine) before the interval, not the total, would end the read.
    set_timeouts({100, 0, 200, 0, 0});
    Player player(pty_, {{0, "a"},
                         {20, "b"},
                         {20, "c"},
                         {20, "d"},
                         {20, "e"},
                         {20, "f"},
                         {20, "g"},
                         {20, "h"},
                         {20, "i"},
                         {20, "j"},
                         {20, "k"},
                         {20, "l"},
                         {20, "m"},
                         {20, "n"},
                         {20, "o"}});
    PendingRead read(port_, 100);
    ASSERT_EQ(WaitForSingleObject(read.event, 5000), WAIT_OBJECT_0);
    const double took = ms_since(read.started_at);
    const auto [count, error] = read.result();
    EXPECT_EQ(error, 0u);
    EXPECT_GE(took, 195.0);
    EXPECT_LT(took, 700.0);
    EXPECT_GT(count, 2u);  // the bytes that came before the total
    EXPECT_LT(count, 15u);
}

TEST_F(LayerTransfers, CancelEndsTheReadAtOnceAndNothingWritesIntoItsBuffer) {
    PendingRead read(port_, 64);
    ASSERT_EQ(read.start_error, ERROR_IO_PENDING);
    const auto start = Clock::now();
    EXPECT_TRUE(CancelIo(port_));
    const auto [count, error] = read.result();
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(count, 0u);
    EXPECT_LT(ms_since(start), 100.0);
    pty_.send("late");
    wait_input(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(read.buffer, Bytes(64, kFill)) << "a cancelled read wrote into its buffer";
    PendingRead next(port_, 4);  // the bytes wait for the next read
    EXPECT_TRUE(next.finished_at_once);
    EXPECT_EQ(next.received(next.result().first), bytes_of("late"));
}

TEST_F(LayerTransfers, PurgeDiscardsWaitingInput) {
    pty_.send("stale");
    wait_input(5);
    EXPECT_TRUE(PurgeComm(port_, PURGE_TXCLEAR));
    EXPECT_TRUE(PurgeComm(port_, PURGE_RXCLEAR));
    int waiting = -1;
    ioctl(pty_.slave(), FIONREAD, &waiting);
    EXPECT_EQ(waiting, 0);
    Player player(pty_, {{20, "new"}});
    PendingRead read(port_, 16);
    ASSERT_EQ(WaitForSingleObject(read.event, 5000), WAIT_OBJECT_0);
    const auto [count, error] = read.result();
    EXPECT_EQ(read.received(count), bytes_of("new"));
    EXPECT_FALSE(PurgeComm(port_, 0x10));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Writes through the layer; the pty's reader runs beside it.
DWORD write_all(HANDLE port, const Bytes& data) {
    HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD written = 0;
    if (!WriteFile(port, data.data(), static_cast<DWORD>(data.size()), nullptr, &overlapped)) {
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
    }
    EXPECT_TRUE(GetOverlappedResult(port, &overlapped, &written, 0));
    CloseHandle(event);
    return written;
}

TEST_F(LayerTransfers, OutputPurgeKeepsWhatAFinishedWriteHandedOver) {
    // On a pty a write has left once it is done, and its bytes wait in the other end's
    // input: the next transmit's purge must not throw them away unread.
    Bytes data(4096);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    ASSERT_EQ(write_all(port_, data), data.size());
    EXPECT_TRUE(PurgeComm(port_, PURGE_TXCLEAR));
    EXPECT_TRUE(PurgeComm(port_, PURGE_TXCLEAR | PURGE_RXCLEAR));
    EXPECT_EQ(pty_.receive(data.size()), data);
}

struct VolumeCase {
    std::size_t size;
};

class BothWays : public LayerTransfers, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(BothWays, EveryByteValuePassesUnchanged) {
    Bytes data(GetParam().size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    // Out: the layer writes, the master reads.
    Bytes out;
    std::thread reader([&] { out = pty_.receive(data.size(), 20000); });
    EXPECT_EQ(write_all(port_, data), data.size());
    reader.join();
    EXPECT_EQ(out, data);
    // In: the master writes, the layer reads until its full count.
    set_timeouts({0, 0, 0, 0, 0});
    PendingRead read(port_, static_cast<DWORD>(data.size()));
    std::thread writer([&] { pty_.send(data); });
    if (!read.finished_at_once) {
        EXPECT_EQ(WaitForSingleObject(read.event, 20000), WAIT_OBJECT_0);
    }
    writer.join();
    const auto [count, error] = read.result();
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(read.received(count), data);
}

INSTANTIATE_TEST_SUITE_P(Cases, BothWays, ::testing::Values(VolumeCase{256}, VolumeCase{65536}),
                         [](const auto& param_info) {
                             return "bytes" + std::to_string(param_info.param.size);
                         });

TEST_F(LayerTransfers, OtherEndClosingEndsTheReadPromptly) {
    PendingRead read(port_, 64);
    ASSERT_EQ(read.start_error, ERROR_IO_PENDING);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty_.hang_up();
    });
    EXPECT_EQ(WaitForSingleObject(read.event, 5000), WAIT_OBJECT_0);
    const double took = ms_since(read.started_at);
    closer.join();
    const auto [count, error] = read.result();
    EXPECT_EQ(error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(count, 0u);
    EXPECT_LT(took, 1000.0);
    // A line that is gone stays gone: the next read and write end at once the same way.
    PendingRead again(port_, 64);
    if (!again.finished_at_once) {
        EXPECT_EQ(WaitForSingleObject(again.event, 1000), WAIT_OBJECT_0);
    }
    EXPECT_EQ(again.result().second, ERROR_DEVICE_NOT_CONNECTED);
    HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    EXPECT_FALSE(WriteFile(port_, "x", 1, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    CloseHandle(event);
}

TEST_F(LayerTransfers, CloseFromAnotherThreadEndsTheReadAndTouchesNoNewFile) {
    const int descriptors_before_close = open_descriptors();
    DWORD wait_result = 0;
    std::pair<DWORD, DWORD> outcome;
    double took = 0;
    std::atomic<bool> pending{false};
    std::thread reader([&] {
        PendingRead read(port_, 64);
        pending = true;
        wait_result = WaitForSingleObject(read.event, 5000);
        took = ms_since(read.started_at);
        outcome = read.result();
    });
    while (!pending) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader waits by now
    ASSERT_TRUE(CloseHandle(port_));
    HANDLE closed_port = port_;
    port_ = nullptr;
    // A file the host opens meanwhile: the port's descriptor is not closed under the reader,
    // so the file cannot get its number and be touched.
    char path[] = "/tmp/vakor-layer-file-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "keep", 4), 4);
    reader.join();
    EXPECT_EQ(wait_result, WAIT_OBJECT_0);
    EXPECT_EQ(outcome.second, ERROR_OPERATION_ABORTED);
    EXPECT_LT(took, 1000.0);
    pty_.send("noise");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char back[16] = {};
    EXPECT_EQ(pread(file, back, sizeof back, 0), 4);
    EXPECT_EQ(std::string(back), "keep");
    EXPECT_NE(fcntl(file, F_GETFD), -1);
    close(file);
    unlink(path);
    // The last user returned: the port's descriptors (tty and wake eventfd) are closed.
    EXPECT_TRUE(descriptors_back_to(descriptors_before_close - 2));
    EXPECT_FALSE(CloseHandle(closed_port));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace vakor::test
