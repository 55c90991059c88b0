// SPDX-License-Identifier: MIT
// Transmit and receive, step by step, on the fake platform.
#include <gtest/gtest.h>

#include <functional>

#include "VakorDLL.h"
#include "core_fixture.hpp"
#include "transfer/transfer.hpp"

namespace vakor::fake {
namespace {

using sys::WAIT_FAILED;
using sys::WAIT_OBJECT_0;
using sys::WAIT_TIMEOUT;

// One row drives one call to the library: script arms the fake's outcomes, then the return value
// and the exact list of platform calls are compared. Since ops is matched whole, an extra, missing
// or reordered call fails the row even when the result is right.
struct TransferCase {
    const char* name;
    std::function<void(Platform&)> script;
    std::int32_t result;
    std::vector<Op> ops;            // every platform call in order
    bool event_stays_open = false;  // a scripted failure to close the event
};
// GoogleTest prints the parameter with this when a case fails; without it the struct would show up
// as raw bytes.
std::ostream& operator<<(std::ostream& os, const TransferCase& c) {
    return os << c.name;
}

class TransferTest : public CoreTest {
protected:
    // The order matters: the base set-up comes first, then the port is opened, and the call count
    // is taken last so that the calls made by opening stay out of the expected lists.
    void SetUp() override {
        CoreTest::SetUp();
        port_ = open_fake_port();
        baseline_ = fake().calls().size();  // the cases look only at what follows the open
    }
    void TearDown() override {
        close_fake_port(port_);
        CoreTest::TearDown();
    }
    // Copies the tail of the record that starts at baseline_. It needs a record at least that
    // long, so it no longer fits once the fake has been reset.
    std::vector<Op> ops_since_setup() const {
        const auto all = fake().ops();
        return std::vector<Op>(all.begin() + static_cast<std::ptrdiff_t>(baseline_), all.end());
    }
    // The calls of the given op after set-up, in order.
    std::vector<const Call*> calls_of(Op op) const {
        // The pointers lead into the fake's own record rather than to copies, so read them before
        // making further platform calls or resetting it.
        std::vector<const Call*> out;
        for (std::size_t i = baseline_; i < fake().calls().size(); ++i) {
            if (fake().calls()[i].op == op) out.push_back(&fake().calls()[i]);
        }
        return out;
    }
    // The library call is evaluated as the second argument, so its platform calls are already
    // recorded when this body compares them.
    void check_case(const TransferCase& c, std::int32_t result) {
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(ops_since_setup(), c.ops);
        if (c.event_stays_open) {
            // A scripted close failure must leave exactly one event behind. The reset clears that
            // state, and a new port is opened so that TearDown has a current one to close.
            // baseline_ is not taken again, so this has to remain the last step of a case.
            ASSERT_EQ(fake().open_events(), 1u);
            fake().reset();
            port_ = open_fake_port();
        }
    }
    std::int32_t port_ = 0;
    std::size_t baseline_ = 0;
};

// ---- Transmit ----

const std::vector<Op> kPurges{Op::PurgeComm, Op::PurgeComm};
// Takes head by value, so the shared prefix passed in stays unchanged and each row extends its own
// copy.
std::vector<Op> then(std::vector<Op> head, std::initializer_list<Op> tail) {
    head.insert(head.end(), tail);
    return head;
}
// Built from kPurges, which must stay defined above it: objects like these are initialized in the
// order they appear in the file.
const std::vector<Op> kWriteStart = then(kPurges, {Op::CreateEventA, Op::WriteFile});

// TransferTest is not parameterized itself, so the parameter interface is mixed in here, which
// lets plain TEST_F cases share the same fixture.
class TransmitTable : public TransferTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(TransmitTable, ReturnsItsCodeAfterExactlyTheseSteps) {
    const TransferCase& c = GetParam();
    // Armed after SetUp, so opening the port cannot use up an outcome meant for the transmit.
    c.script(fake());
    const std::uint8_t data[4] = {1, 2, 3, 4};
    check_case(c, Vakor_Transmit(port_, data, sizeof data));
}

// Once the event has been created, each row ends in CloseHandle, whichever step fails. Failures
// before that point end the list at the failing call: a failed first purge leaves one entry, a
// failed event creation leaves three. A write that completes returns its byte count, here 4.
INSTANTIATE_TEST_SUITE_P(
    FailureTable, TransmitTable,
    ::testing::
        Values(TransferCase{"finished_at_once", [](Platform&) {}, 4,
                            then(kWriteStart, {Op::GetOverlappedResult, Op::CloseHandle})},
               TransferCase{"tx_purge_fails",
                            [](Platform& f) { f.script(Op::PurgeComm, fails(31)); },
                            VAKOR_E_PURGE_TX,
                            {Op::PurgeComm}},
               TransferCase{"rx_purge_fails",
                            [](Platform& f) {
                                // Outcomes are used up in order, so a plain success has to come
                                // first to make the second purge, the one for input, the one that
                                // fails.
                                f.script(Op::PurgeComm, Outcome{});
                                f.script(Op::PurgeComm, fails(31));
                            },
                            VAKOR_E_PURGE_RX, kPurges},
               TransferCase{"event_fails", [](Platform& f) { f.script(Op::CreateEventA, fails(8)); },
                            VAKOR_E_TRANSFER, then(kPurges, {Op::CreateEventA})},
               TransferCase{"write_fails", [](Platform& f) { f.script(Op::WriteFile, fails(31)); },
                            VAKOR_E_TRANSFER, then(kWriteStart, {Op::CloseHandle})},
               TransferCase{"result_fetch_fails",
                            [](Platform& f) { f.script(Op::GetOverlappedResult, fails(31)); },
                            VAKOR_E_TRANSFER, then(kWriteStart, {Op::GetOverlappedResult, Op::CloseHandle})},
               TransferCase{"pending_then_done", [](Platform& f) { f.script(Op::WriteFile, goes_pending()); },
                            4,
                            then(kWriteStart, {Op::GetCommState, Op::WaitForSingleObject,
                                               Op::GetOverlappedResult, Op::CloseHandle})},
               TransferCase{"pending_then_fetch_fails",
                            [](Platform& f) {
                                // A pending write adds two steps: GetCommState supplies the line
                                // settings for the time limit, then the event is waited on.
                                f.script(Op::WriteFile, goes_pending());
                                f.script(Op::GetOverlappedResult, fails(31));
                            },
                            VAKOR_E_TRANSFER,
                            then(kWriteStart, {Op::GetCommState, Op::WaitForSingleObject,
                                               Op::GetOverlappedResult, Op::CloseHandle})},
               TransferCase{"pending_then_event_close_fails",
                            [](Platform& f) {
                                f.script(Op::WriteFile, goes_pending());
                                // The four bytes were written and fetched, yet the failed close
                                // turns the result from 4 into VAKOR_E_TRANSFER.
                                f.script(Op::CloseHandle, fails(6));
                            },
                            VAKOR_E_TRANSFER,
                            then(kWriteStart, {Op::GetCommState, Op::WaitForSingleObject,
                                               Op::GetOverlappedResult, Op::CloseHandle}),
                            true},
               TransferCase{"bound_runs_out",
                            [](Platform& f) {
                                f.script(Op::WriteFile, goes_pending());
                                // After the wait runs out, the write is cancelled and its result
                                // fetched before the event is closed. The system may use the event
                                // and the OVERLAPPED structure until the cancelled operation has
                                // ended, so neither may go earlier.
                                f.script(Op::WaitForSingleObject, waits(WAIT_TIMEOUT));
                            },
                            VAKOR_E_TIMEOUT,
                            then(kWriteStart, {Op::GetCommState, Op::WaitForSingleObject, Op::CancelIo,
                                               Op::GetOverlappedResult, Op::CloseHandle})},
               TransferCase{
                   "wait_fails",
                   [](Platform& f) {
                       f.script(Op::WriteFile, goes_pending());
                       // Same clean-up as a timeout, but the code differs: VAKOR_E_TRANSFER
                       // instead of VAKOR_E_TIMEOUT.
                       f.script(Op::WaitForSingleObject, waits(WAIT_FAILED));
                   },
                   VAKOR_E_TRANSFER,
                   then(kWriteStart, {Op::GetCommState, Op::WaitForSingleObject, Op::CancelIo,
                                      Op::GetOverlappedResult, Op::CloseHandle})}));

using TransmitTest = TransferTest;

TEST_F(TransmitTest, ArgumentChecksComeBeforeAnyPlatformCall) {
    const std::uint8_t byte = 0;
    EXPECT_EQ(Vakor_Transmit(port_, nullptr, 1), VAKOR_E_SEND);
    // The top count is refused outright; 0xFFFFFFFE is the largest one the bound table below works
    // with.
    EXPECT_EQ(Vakor_Transmit(port_, &byte, 0xFFFFFFFFu), VAKOR_E_SETTINGS);
    EXPECT_EQ(Vakor_Transmit(0, nullptr, 0xFFFFFFFFu), VAKOR_E_SEND);  // the pointer is checked first
    EXPECT_TRUE(ops_since_setup().empty());
}

TEST_F(TransmitTest, PurgesOutputThenInputThenWritesTheWholeCount) {
    const std::uint8_t data[3] = {0xAA, 0x00, 0xFF};
    fake().queue_rx({9, 9, 9});  // input already waiting is thrown away
    // Stops the test on failure, because the lines below dereference records that exist only if
    // the whole sequence ran.
    ASSERT_EQ(Vakor_Transmit(port_, data, sizeof data), 3);
    const auto purges = calls_of(Op::PurgeComm);
    ASSERT_EQ(purges.size(), 2u);
    EXPECT_EQ(purges[0]->a, sys::PURGE_TXCLEAR);
    EXPECT_EQ(purges[1]->a, sys::PURGE_RXCLEAR);
    const Call& write = *fake().last(Op::WriteFile);
    EXPECT_EQ(write.data, (std::vector<std::uint8_t>{0xAA, 0x00, 0xFF}));
    EXPECT_EQ(write.handle, sys::handle_from_int(port_));
    const Call& event = *fake().last(Op::CreateEventA);
    EXPECT_EQ(event.a, 1u) << "manual reset";
    EXPECT_EQ(event.b, 0u) << "initially not signalled";
    EXPECT_TRUE(event.null_pointers);
    EXPECT_EQ(fake().last(Op::GetOverlappedResult)->a, 0u) << "the finished write is fetched without waiting";
    // The port is closed only in TearDown, so the last CloseHandle at this point must be the one
    // for the event.
    EXPECT_EQ(fake().last(Op::CloseHandle)->handle, event.handle);
}

// Zero is a success here, the number of bytes written, and the purges still take effect. The
// pointer is valid because a null one would be refused first.
TEST_F(TransmitTest, CountZeroSucceedsAfterBothPurges) {
    const std::uint8_t byte = 0;
    EXPECT_EQ(Vakor_Transmit(port_, &byte, 0), 0);
    EXPECT_EQ(calls_of(Op::PurgeComm).size(), 2u);
}

TEST_F(TransmitTest, PendingWriteWaitsForTheLineBoundAndCancelsWhenItRunsOut) {
    // The limit is worked out from the settings the fake reports, so they are fixed here: 8 data
    // bits, no parity and one stop bit make 10 bits per byte with the start bit.
    fake().line().BaudRate = 9600;
    fake().line().ByteSize = 8;
    fake().line().Parity = 0;
    fake().line().StopBits = 0;
    fake().script(Op::WriteFile, goes_pending());
    fake().script(Op::WaitForSingleObject, waits(WAIT_TIMEOUT));
    std::vector<std::uint8_t> data(65536, 0x55);
    EXPECT_EQ(Vakor_Transmit(port_, data.data(), static_cast<std::uint32_t>(data.size())), VAKOR_E_TIMEOUT);
    EXPECT_EQ(fake().last(Op::WaitForSingleObject)->a, 137534u);  // 2 x 68.267 s + 1 s
    // The 1 is the wait flag of GetOverlappedResult, whereas a write that finished at once is
    // fetched with 0.
    EXPECT_EQ(fake().last(Op::GetOverlappedResult)->a, 1u) << "waits for the cancelled write to end";
}

TEST_F(TransmitTest, UnreadableSettingsBoundTheWriteAsTheSlowestLine) {
    fake().script(Op::WriteFile, goes_pending());
    // Failing to read the settings does not fail the write. The limit falls back to 110 baud with
    // 8 data bits, parity and two stop bits: 12 bits take 109.09 ms, rounded up to 110, so the
    // wait is 2 x 110 + 1000 = 1220 ms.
    fake().script(Op::GetCommState, fails(31));
    const std::uint8_t byte = 0;
    EXPECT_EQ(Vakor_Transmit(port_, &byte, 1), 1);
    EXPECT_EQ(fake().last(Op::WaitForSingleObject)->a, write_bound_ms(110, 8, 1, 2, 1));
}

// Line settings and byte count in, expected limit in milliseconds out. The parity and stop fields
// hold the Windows codes: stop 0 is one bit, 1 is one and a half, 2 is two.
struct BoundCase {
    std::uint32_t baud;
    std::uint8_t bits, parity, stop;
    std::uint32_t count;
    std::uint32_t ms;
};
// The casts make the one-byte fields print as numbers; a uint8_t would otherwise be streamed as a
// character.
std::ostream& operator<<(std::ostream& os, const BoundCase& c) {
    return os << c.baud << "-" << int(c.bits) << "-" << int(c.parity) << "-" << int(c.stop) << "-" << c.count;
}

class WriteBound : public ::testing::TestWithParam<BoundCase> {};

// The wire time is rounded up to whole milliseconds for the whole transfer, not per byte, and then
// doubled. For 110-5-0-1-2, 7.5 bits x 2 = 15 bits take 136.36 ms, so 137 x 2 + 1000 = 1274;
// rounding each byte would give 1276.
TEST_P(WriteBound, IsTwiceTheWireTimePlusASecond) {
    const BoundCase& c = GetParam();
    EXPECT_EQ(write_bound_ms(c.baud, c.bits, c.parity, c.stop, c.count), c.ms);
}

// The last row stops at 0xFFFFFFFE because 0xFFFFFFFF means INFINITE to a Windows wait, and the
// limit would then be lost. Count 0 leaves just the fixed second.
INSTANTIATE_TEST_SUITE_P(Table, WriteBound,
                         ::testing::Values(BoundCase{9600, 8, 0, 0, 65536, 137534},
                                           BoundCase{115200, 8, 0, 0, 255, 1046},
                                           BoundCase{0, 8, 0, 0, 1, 1182},      // rate 0 counts as 110
                                           BoundCase{110, 5, 0, 1, 2, 1274},    // one and a half stop bits
                                           BoundCase{19200, 7, 2, 2, 8, 1010},  // parity and two stop bits
                                           BoundCase{9600, 8, 0, 0, 0, 1000},
                                           BoundCase{4000000, 8, 0, 0, 65536, 1328},
                                           BoundCase{110, 8, 2, 2, 0xFFFFFFFEu, 0xFFFFFFFEu}));  // capped

// ---- Receive ----

const std::vector<Op> kReadStart{Op::CreateEventA, Op::ReadFile};
// Unlike a pending write, a pending read has no GetCommState step, since its wait comes from the
// receive timeout and not from the line settings.
const std::vector<Op> kPendingRead = then(kReadStart, {Op::WaitForSingleObject});

class ReceiveTable : public TransferTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(ReceiveTable, ReturnsItsCodeAfterExactlyTheseSteps) {
    const TransferCase& c = GetParam();
    // Three bytes wait for a buffer of eight, so a successful row returns 3: a short read is a
    // success, not a timeout.
    fake().queue_rx({1, 2, 3});
    c.script(fake());
    std::uint8_t buffer[8] = {};
    check_case(c, Vakor_Receive(port_, buffer, sizeof buffer));
}

// No purge comes first, so waiting input is kept. Failures of the read, the fetch or the close
// return the platform's own error number unchanged, such as 6, 31 or 1167, while a failed event
// creation gives VAKOR_E_TRANSFER.
INSTANTIATE_TEST_SUITE_P(
    FailureTable, ReceiveTable,
    ::testing::Values(
        TransferCase{"finished_at_once", [](Platform&) {}, 3,
                     then(kReadStart, {Op::GetOverlappedResult, Op::CloseHandle})},
        TransferCase{"event_fails",
                     [](Platform& f) { f.script(Op::CreateEventA, fails(8)); },
                     VAKOR_E_TRANSFER,
                     {Op::CreateEventA}},
        TransferCase{"read_fails", [](Platform& f) { f.script(Op::ReadFile, fails(6)); }, 6,
                     then(kReadStart, {Op::CloseHandle})},
        TransferCase{"at_once_fetch_fails", [](Platform& f) { f.script(Op::GetOverlappedResult, fails(31)); },
                     31, then(kReadStart, {Op::GetOverlappedResult, Op::CloseHandle})},
        TransferCase{"pending_then_done", [](Platform& f) { f.script(Op::ReadFile, goes_pending()); }, 3,
                     then(kPendingRead, {Op::GetOverlappedResult, Op::CloseHandle})},
        TransferCase{"pending_then_fetch_fails",
                     [](Platform& f) {
                         f.script(Op::ReadFile, goes_pending());
                         f.script(Op::GetOverlappedResult, fails(1167));
                     },
                     1167, then(kPendingRead, {Op::GetOverlappedResult, Op::CloseHandle})},
        TransferCase{"pending_then_event_close_fails",
                     [](Platform& f) {
                         f.script(Op::ReadFile, goes_pending());
                         // The close error replaces the byte count: 31 comes back although 3 bytes
                         // were fetched.
                         f.script(Op::CloseHandle, fails(31));
                     },
                     31, then(kPendingRead, {Op::GetOverlappedResult, Op::CloseHandle}), true},
        TransferCase{"timeout",
                     [](Platform& f) {
                         f.script(Op::ReadFile, goes_pending());
                         f.script(Op::WaitForSingleObject, waits(WAIT_TIMEOUT));
                     },
                     VAKOR_E_TIMEOUT,
                     then(kPendingRead, {Op::CancelIo, Op::GetOverlappedResult, Op::CloseHandle})},
        TransferCase{"timeout_then_event_close_fails",
                     [](Platform& f) {
                         f.script(Op::ReadFile, goes_pending());
                         f.script(Op::WaitForSingleObject, waits(WAIT_TIMEOUT));
                         // The close error also takes precedence over the timeout, so the result
                         // is 31 and not VAKOR_E_TIMEOUT.
                         f.script(Op::CloseHandle, fails(31));
                     },
                     31, then(kPendingRead, {Op::CancelIo, Op::GetOverlappedResult, Op::CloseHandle}), true},
        TransferCase{"wait_fails",
                     [](Platform& f) {
                         f.script(Op::ReadFile, goes_pending());
                         // A failed wait is reported as VAKOR_E_TIMEOUT, whereas the transmit
                         // table expects VAKOR_E_TRANSFER for the same failure.
                         f.script(Op::WaitForSingleObject, waits(WAIT_FAILED));
                     },
                     VAKOR_E_TIMEOUT,
                     then(kPendingRead, {Op::CancelIo, Op::GetOverlappedResult, Op::CloseHandle})}));

using ReceiveTest = TransferTest;

TEST_F(ReceiveTest, MissingBufferTouchesNothing) {
    EXPECT_EQ(Vakor_Receive(port_, nullptr, 10), VAKOR_E_PARAMETER);
    EXPECT_TRUE(ops_since_setup().empty());
}

TEST_F(ReceiveTest, WaitsTheReceiveTimeoutReadWhenTheWaitBegins) {
    const std::uint16_t before = receive_timeout();
    EXPECT_EQ(before, 2500) << "the timeout a freshly loaded library starts with";
    // Set after the port was opened and just before the call, which shows that the value is not
    // fixed at open time.
    set_receive_timeout(1234);
    fake().script(Op::ReadFile, goes_pending());
    std::uint8_t buffer[4];
    Vakor_Receive(port_, buffer, sizeof buffer);
    // The timeout is library state shared beyond this test, so the earlier value is put back
    // before anything is checked.
    set_receive_timeout(before);
    EXPECT_EQ(fake().last(Op::WaitForSingleObject)->a, 1234u);
    EXPECT_EQ(fake().last(Op::ReadFile)->a, 4u) << "reads for the whole capacity";
    EXPECT_EQ(fake().last(Op::GetOverlappedResult)->a, 1u) << "fetches waiting";
}

}  // namespace
}  // namespace vakor::fake
