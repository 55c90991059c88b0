// SPDX-License-Identifier: MIT
// Handles after their close: a close from another thread in the middle of a receive, and
// every function given a handle that has been closed.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "fault_fixture.hpp"
#include "sim/device.hpp"

namespace vakor::test {
namespace {

constexpr std::int32_t kOperationAborted = 995;
constexpr std::int32_t kInvalidHandle = 6;  // what a receive passes through as a positive value

// A regular file the host opened: its bytes and its offset must stay as they are.
class HostFile {
public:
    explicit HostFile(const std::string& path) : path_(path) {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(write(fd_, kText, sizeof kText), static_cast<ssize_t>(sizeof kText));
        EXPECT_EQ(lseek(fd_, 0, SEEK_SET), 0);
    }
    ~HostFile() { close(fd_); }
    int fd() const { return fd_; }
    void expect_untouched() const {
        EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), 0) << "the file's offset moved";
        char buf[64] = {};
        EXPECT_EQ(pread(fd_, buf, sizeof buf, 0), static_cast<ssize_t>(sizeof kText));
        EXPECT_EQ(std::memcmp(buf, kText, sizeof kText), 0);
    }

private:
    static constexpr char kText[] = "the host's own file";
    std::string path_;
    int fd_ = -1;
};

TEST_F(FaultTest, CloseFromAnotherThreadEndsAReceiveAndTouchesNothingOpenedAfter) {
    sim::Device device(dir_, "COM1");
    const std::int32_t port = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
    ASSERT_GT(port, 0);

    std::vector<std::uint8_t> buffer(255, 0xCC);
    std::int32_t result = 0;
    Clock::time_point ended{};
    std::atomic<bool> started{false};
    std::thread receiver([&] {
        started = true;
        result = Vakor_Receive(port, buffer.data(), 255);
        ended = Clock::now();
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(200ms);  // the receive is waiting for a first byte
    const auto closed = Clock::now();
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
    // The host opens a file at once (it may get the port's descriptor number), and then the
    // device talks: nothing of it may reach the file or the receive's buffer.
    HostFile file(dir_ + "/host-file");
    device.queue(sim::Reply{sim::Trigger::Now, 0, {{0, Bytes(64, 0xAA)}}});
    ASSERT_TRUE(device.wait_idle(2s));
    receiver.join();

    EXPECT_EQ(result, kOperationAborted);
    EXPECT_LT(ms_between(closed, ended), 1000.0)
        << "the receive must end soon after the close, not at its 2500 ms timeout";
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(255, 0xCC));

    // The stale handle reaches nothing either.
    const Bytes data(16, 0x77);
    EXPECT_EQ(Vakor_Transmit(port, data.data(), 16), VAKOR_E_PURGE_TX);
    EXPECT_EQ(Vakor_Receive(port, buffer.data(), 255), kInvalidHandle);
    EXPECT_EQ(Vakor_CloseSerialPort(port), VAKOR_E_INVALID_HANDLE);
    file.expect_untouched();
    EXPECT_TRUE(device.received().empty());
}

// Every function with a handle whose port was closed: the result, and no trace on the line
// of a port opened since (handles are never given out twice).
struct StaleCase {
    const char* name;
    std::function<std::int32_t(std::int32_t port)> call;
    std::int32_t expected;
};
std::ostream& operator<<(std::ostream& os, const StaleCase& c) {
    return os << c.name;
}

class StaleHandle : public FaultTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleHandle, GivesItsCodeAndReachesNoOtherPort) {
    sim::Device first(dir_, "COM1");
    sim::Device second(dir_, "COM2");
    const std::int32_t stale = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
    ASSERT_GT(stale, 0);
    ASSERT_EQ(Vakor_CloseSerialPort(stale), 0);
    const std::int32_t live = Vakor_OpenSerialPort("COM2", 115200, 0, 0, 8);
    ASSERT_GT(live, 0);
    EXPECT_NE(live, stale);
    const int descriptors = open_descriptors();

    EXPECT_EQ(GetParam().call(stale), GetParam().expected);

    EXPECT_TRUE(descriptors_back_to(descriptors));
    std::this_thread::sleep_for(20ms);  // anything sent would have reached a device by now
    EXPECT_TRUE(first.received().empty());
    EXPECT_TRUE(second.received().empty());
    char baud[VAKOR_PARA_SIZE];
    EXPECT_EQ(Vakor_GetSerialPortPara(live, "Baud", baud), 0);
    EXPECT_STREQ(baud, "115200");
    EXPECT_EQ(Vakor_CloseSerialPort(live), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryFunction, StaleHandle,
    ::testing::Values(
        StaleCase{"Close", [](std::int32_t p) { return Vakor_CloseSerialPort(p); }, VAKOR_E_INVALID_HANDLE},
        StaleCase{"GetPara",
                  [](std::int32_t p) {
                      char value[VAKOR_PARA_SIZE] = "untouched";
                      const std::int32_t r = Vakor_GetSerialPortPara(p, "Baud", value);
                      EXPECT_STREQ(value, "untouched");
                      return r;
                  },
                  VAKOR_E_INVALID_HANDLE},
        StaleCase{"GetTimeout",
                  [](std::int32_t p) {
                      char value[VAKOR_PARA_SIZE];
                      return Vakor_GetSerialPortPara(p, "Timeout", value);
                  },
                  VAKOR_E_INVALID_HANDLE},
        StaleCase{"SetPara", [](std::int32_t p) { return Vakor_SetSerialPortPara(p, "Baud", "9600"); },
                  VAKOR_E_INVALID_HANDLE},
        StaleCase{"Transmit",
                  [](std::int32_t p) {
                      const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                      return Vakor_Transmit(p, data, sizeof data);
                  },
                  VAKOR_E_PURGE_TX},
        StaleCase{"Receive",
                  [](std::int32_t p) {
                      std::vector<std::uint8_t> buffer(255, 0xCC);
                      const std::int32_t r = Vakor_Receive(p, buffer.data(), 255);
                      EXPECT_EQ(buffer, std::vector<std::uint8_t>(255, 0xCC));
                      return r;
                  },
                  kInvalidHandle},
        StaleCase{"PassThrough",
                  [](std::int32_t p) {
                      std::int32_t length = 4;
                      std::vector<std::uint8_t> reply(VAKOR_REPLY_SIZE, 0xCC);
                      const std::int32_t r = Vakor_PassThroughCmd(p, &length, "0102", reply.data());
                      EXPECT_EQ(length, 4);
                      EXPECT_EQ(reply, std::vector<std::uint8_t>(VAKOR_REPLY_SIZE, 0xCC));
                      return r;
                  },
                  VAKOR_E_SEND}),
    [](const ::testing::TestParamInfo<StaleCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vakor::test

namespace vakor::test {
namespace {

// A descriptor of the port closed under the library (another part of the process closing
// that number by mistake), while a receive waits for its first byte (the device's bytes then
// wake the wait) or before the receive begins: the receive ends as a line that is gone, at
// once, and its wait does not spin on POLLNVAL (its thread's CPU time stays small).
struct ClosedUnderCase {
    const char* name;
    const char* target;  // what the descriptor's /proc/self/fd link starts with
    bool before_the_call;
};
std::ostream& operator<<(std::ostream& os, const ClosedUnderCase& c) {
    return os << c.name;
}

class ClosedUnder : public FaultTest, public ::testing::WithParamInterface<ClosedUnderCase> {};

double thread_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

TEST_P(ClosedUnder, ADescriptorEndsTheWaitAsALineGoneWithoutSpinning) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the descriptor is closed under a read on purpose: ThreadSanitizer reports that race";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the descriptor is closed under a read on purpose: ThreadSanitizer reports that race";
#endif
#endif
    sim::Device device(dir_, "COM1");
    const std::vector<std::string> before = open_descriptor_list();
    const std::int32_t port = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
    ASSERT_GT(port, 0);
    ASSERT_EQ(Vakor_SetSerialPortPara(port, "Timeout", "2000"), 0);
    int victim = -1;
    for (const std::string& entry : open_descriptor_list()) {
        if (std::find(before.begin(), before.end(), entry) != before.end()) continue;
        const std::size_t arrow = entry.find(" -> ");
        if (entry.compare(arrow + 4, std::strlen(GetParam().target), GetParam().target) == 0)
            victim = std::stoi(entry.substr(0, arrow));
    }
    ASSERT_GE(victim, 0) << "no new descriptor leads to " << GetParam().target;

    std::uint8_t buffer[64];
    std::int32_t result = 0;
    double cpu_ms = 0;
    Clock::time_point ended{};
    std::atomic<bool> started{false};
    const auto closed = Clock::now();
    if (GetParam().before_the_call) {
        ASSERT_EQ(close(victim), 0);
    }
    std::thread receiver([&] {
        started = true;
        const double cpu_before = thread_cpu_ms();
        result = Vakor_Receive(port, buffer, sizeof buffer);
        cpu_ms = thread_cpu_ms() - cpu_before;
        ended = Clock::now();
    });
    while (!started) std::this_thread::yield();
    if (!GetParam().before_the_call) {
        std::this_thread::sleep_for(200ms);  // the receive waits for a first byte
        ASSERT_EQ(close(victim), 0);
        // A ppoll asleep does not see the close; the device's bytes wake it.
        device.queue(sim::Reply{sim::Trigger::Now, 0, {{0, Bytes(4, 0xAA)}}});
    }
    receiver.join();

    EXPECT_EQ(result, 1167) << "ERROR_DEVICE_NOT_CONNECTED: the line is gone for this port";
    EXPECT_LT(ms_between(closed, ended), 1000.0) << "the receive must end at once, not at its 2000 ms timeout";
    if (GetParam().before_the_call) {
        EXPECT_LT(ms_between(closed, ended), 200.0);
    }
    // Generous: a wait that spun on POLLNVAL would use its whole timeout's CPU.
    EXPECT_LT(cpu_ms, 300.0) << "the wait spun";
    EXPECT_EQ(Vakor_CloseSerialPort(port), 0);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedUnder,
                         ::testing::Values(ClosedUnderCase{"the_line", "/dev/pts/", false},
                                           ClosedUnderCase{"the_wake_event", "anon_inode:[eventfd]", false},
                                           ClosedUnderCase{"the_line_before", "/dev/pts/", true},
                                           ClosedUnderCase{"the_wake_event_before", "anon_inode:[eventfd]", true}));

}  // namespace
}  // namespace vakor::test
