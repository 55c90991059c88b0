// SPDX-License-Identifier: MIT
#include "transfer/transfer.hpp"

#include <atomic>

#include "VakorDLL.h"
#include "platform/platform.hpp"

namespace vakor {

using namespace sys;

namespace {

// Read and written from any thread without further ordering: relaxed is enough, and the
// atomic makes the unsynchronised use well defined.
constinit std::atomic<std::uint16_t> g_receive_timeout{2500};

constexpr BOOL kWait = 1;
constexpr BOOL kNoWait = 0;
constexpr std::uint32_t kSlowestBaud = 110;
constexpr std::uint64_t kBoundSlackMs = 1000;
constexpr std::uint64_t kLongestBoundMs = 0xFFFFFFFEu;  // INFINITE is never used as a bound

HANDLE create_transfer_event() {
    return sys::CreateEventA(nullptr, 1, 0, nullptr);
}

// Ends a transfer that may still be running, so that nothing outlives the call: cancels the
// port's transfers of this thread and waits until this one has come to its end.
void cancel_transfer(HANDLE port, OVERLAPPED* overlapped) {
    DWORD ignored = 0;
    sys::CancelIo(port);
    sys::GetOverlappedResult(port, overlapped, &ignored, kWait);
}

// The bound on a pending write, from the line settings the port has now.
DWORD pending_write_bound(HANDLE port, std::uint32_t count) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!sys::GetCommState(port, &dcb)) {
        // Settings unknown: the slowest rate with the longest frame never cuts a write short.
        return write_bound_ms(kSlowestBaud, 8, 1, 2, count);
    }
    return write_bound_ms(dcb.BaudRate, dcb.ByteSize, dcb.Parity, dcb.StopBits, count);
}

}  // namespace

std::uint16_t receive_timeout() {
    return g_receive_timeout.load(std::memory_order_relaxed);
}

void set_receive_timeout(std::uint16_t milliseconds) {
    g_receive_timeout.store(milliseconds, std::memory_order_relaxed);
}

std::uint32_t write_bound_ms(std::uint32_t baud_rate, std::uint8_t byte_size, std::uint8_t parity,
                             std::uint8_t stop_bits, std::uint32_t count) {
    const std::uint64_t baud = baud_rate == 0 ? kSlowestBaud : baud_rate;
    // Counted in half bits, for one and a half stop bits: start bit, data bits, parity bit.
    std::uint64_t half_bits = 2u * (1u + std::uint64_t{byte_size} + (parity != NOPARITY ? 1u : 0u));
    half_bits += stop_bits == ONESTOPBIT ? 2u : stop_bits == ONE5STOPBITS ? 3u : 4u;
    const std::uint64_t numerator = std::uint64_t{count} * half_bits * 1000u;
    const std::uint64_t denominator = 2u * baud;
    const std::uint64_t wire_ms = (numerator + denominator - 1u) / denominator;
    const std::uint64_t bound = 2u * wire_ms + kBoundSlackMs;
    return static_cast<std::uint32_t>(bound < kLongestBoundMs ? bound : kLongestBoundMs);
}

std::int32_t transmit(std::int32_t port_value, const std::uint8_t* data, std::uint32_t count) {
    if (data == nullptr) return VAKOR_E_SEND;
    if (count == 0xFFFFFFFFu) return VAKOR_E_SETTINGS;

    HANDLE port = handle_from_int(port_value);
    if (!sys::PurgeComm(port, PURGE_TXCLEAR)) return VAKOR_E_PURGE_TX;
    if (!sys::PurgeComm(port, PURGE_RXCLEAR)) return VAKOR_E_PURGE_RX;

    HANDLE event = create_transfer_event();
    if (event == nullptr) return VAKOR_E_TRANSFER;

    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD written = 0;
    std::int32_t result = VAKOR_E_TRANSFER;

    if (sys::WriteFile(port, data, count, &written, &overlapped)) {
        // Finished at once: the result is there to fetch.
        if (sys::GetOverlappedResult(port, &overlapped, &written, kNoWait)) {
            result = static_cast<std::int32_t>(written);
        }
    } else if (sys::GetLastError() == ERROR_IO_PENDING) {
        const DWORD wait = sys::WaitForSingleObject(event, pending_write_bound(port, count));
        if (wait == WAIT_OBJECT_0) {
            if (sys::GetOverlappedResult(port, &overlapped, &written, kNoWait)) {
                const std::int32_t count_written = static_cast<std::int32_t>(written);
                return sys::CloseHandle(event) ? count_written : VAKOR_E_TRANSFER;
            }
            if (sys::GetLastError() == ERROR_IO_INCOMPLETE) cancel_transfer(port, &overlapped);
        } else {
            // Out of time, or the wait itself failed: the write may still be running.
            cancel_transfer(port, &overlapped);
            if (wait == WAIT_TIMEOUT) result = VAKOR_E_TIMEOUT;
        }
    }
    sys::CloseHandle(event);
    return result;
}

std::int32_t receive(std::int32_t port_value, std::uint8_t* buffer, std::uint32_t capacity, bool* failed,
                     ReadEnd end) {
    // Every result but a count read is a failure, also a positive one (a platform error
    // number): the caller that asks (the call trace) is told which it was.
    const auto failure = [failed](std::int32_t code) {
        if (failed != nullptr) *failed = true;
        return code;
    };
    if (failed != nullptr) *failed = false;
    if (buffer == nullptr) return failure(VAKOR_E_PARAMETER);

    HANDLE port = handle_from_int(port_value);
    HANDLE event = create_transfer_event();
    if (event == nullptr) return failure(VAKOR_E_TRANSFER);

    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD received = 0;
    std::int32_t result = 0;

    // A reply read is the port's to end early; a port that does not read replies so starts
    // nothing there, and the read is the plain one.
    BOOL done_at_once = 0;
    if (end != ReadEnd::Reply ||
        !sys::start_reply_read(port, buffer, capacity, &received, &overlapped, &done_at_once)) {
        done_at_once = sys::ReadFile(port, buffer, capacity, &received, &overlapped);
    }
    if (done_at_once) {
        result = sys::GetOverlappedResult(port, &overlapped, &received, kWait)
                     ? static_cast<std::int32_t>(received)
                     : failure(static_cast<std::int32_t>(sys::GetLastError()));
    } else if (const DWORD error = sys::GetLastError(); error != ERROR_IO_PENDING) {
        result = failure(static_cast<std::int32_t>(error));
    } else {
        // The timeout is read once, as the wait begins: a change made meanwhile by another
        // thread applies to later receives.
        const DWORD wait = sys::WaitForSingleObject(event, receive_timeout());
        if (wait == WAIT_OBJECT_0) {
            if (sys::GetOverlappedResult(port, &overlapped, &received, kWait)) {
                const auto count_read = static_cast<std::int32_t>(received);
                return sys::CloseHandle(event) ? count_read
                                               : failure(static_cast<std::int32_t>(sys::GetLastError()));
            }
            result = failure(static_cast<std::int32_t>(sys::GetLastError()));
        } else {
            cancel_transfer(port, &overlapped);
            if (wait == WAIT_TIMEOUT) {
                return failure(sys::CloseHandle(event) ? VAKOR_E_TIMEOUT
                                                       : static_cast<std::int32_t>(sys::GetLastError()));
            }
            result = failure(VAKOR_E_TIMEOUT);  // the wait itself failed
        }
    }
    sys::CloseHandle(event);
    return result;
}

}  // namespace vakor
