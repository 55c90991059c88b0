// SPDX-License-Identifier: MIT
// The layer's handle table: port handles and event handles, never file descriptors.
//
// Port handles count up from 0x10000 and are never given out twice while the process
// lives, so a stale or stray value (an error number, a descriptor, a handle closed long
// ago) finds nothing and gives ERROR_INVALID_HANDLE: it can never reach a descriptor the
// host owns. A port entry is reference-counted: every call that uses the descriptor holds
// a reference (a pending transfer holds one until it ends), and the descriptor is closed
// when CloseHandle has marked the entry closed and the last reference goes.
//
// Event handles have a range of their own (above 32 bits where pointers are 64-bit, so no
// 32-bit value from the library's interface can name one) and come from a fixed pool that
// also holds the state of the transfer signalling the event: a transfer allocates nothing.
//
// Everything here is constant-initialised static storage: no allocation, nothing at load.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/platform.hpp"
#include "platform/posix/clock.hpp"
#include "platform/posix/drivers.hpp"
#include "platform/posix/rs485.hpp"

namespace vakor::posix {

inline constexpr std::size_t kPortSlots = 1024;  // ports open at one time
inline constexpr std::uintptr_t kFirstPortHandle = 0x10000;
inline constexpr std::uintptr_t kLastPortHandle = 0x6FFFFFFF;  // below the mapped ports' handles

inline constexpr std::size_t kEventSlots = 1024;  // events existing at one time
inline constexpr std::uintptr_t kFirstEventHandle = sizeof(void*) > 4 ? (std::uintptr_t{1} << 32)
                                                                      : std::uintptr_t{0x1000};
// Where pointers are 32 bits (armhf) the events sit below the ports, and every range below
// INVALID_HANDLE_VALUE (all ones): no handle of one kind falls in another's range.
static_assert(sizeof(void*) > 4 ? kFirstEventHandle > 0xFFFFFFFFu
                                : kFirstEventHandle + kEventSlots <= kFirstPortHandle);
static_assert(kFirstPortHandle <= kLastPortHandle && kLastPortHandle < 0xFFFFFFFFu);

// The four line settings as the caller last set them (a pseudo-terminal cannot hold all
// of them, so they are kept here to be reported back), and what a character costs on the
// wire at those settings.
struct LineSettings {
    sys::DWORD baud = 9600;
    sys::BYTE size = 8;
    sys::BYTE parity = sys::NOPARITY;
    sys::BYTE stop = sys::ONESTOPBIT;
};
Nanos char_time(const LineSettings& line);

// The library's own RS-485 direction control (direction.hpp): RTS switched around each write.
struct RtsToggle {
    bool on = false;
    bool rts_on_send = true;  // RTS set while sending (and clear after), or the other way
    Nanos before = 0;         // RTS at its sending level this long before the first byte
    Nanos after = 0;          // and kept there this long after the transmitter is empty
};

struct Port {
    // Fixed while the entry is taken.
    int fd = -1;
    int wake_fd = -1;  // an eventfd in every wait on the port: CloseHandle writes it
    bool is_pty = false;
    bool set_low_latency = false;     // the open turned the driver's low-latency mode on
    DriverInfo driver{};              // what the open found the line's driver to be
    std::atomic<bool> closed{false};  // read by waits without the lock
    // RS-485 direction control, set once just after the open (direction.hpp), before any
    // transfer: the driver's mode as found, put back at the close once changed; the toggle.
    bool put_back_rs485 = false;
    Rs485Found rs485_found{};
    RtsToggle toggle{};

    // Guarded by port_mutex().
    std::uintptr_t handle = 0;  // 0: the entry is free
    int refs = 0;
    sys::COMMTIMEOUTS timeouts{};
    LineSettings line{};
};

std::mutex& port_mutex();

// A reference to an open port, or nullptr with ERROR_INVALID_HANDLE as the last error.
Port* acquire_port(sys::HANDLE handle);
void release_port(Port* port);

// Holds a reference for the length of one call.
class PortRef {
public:
    explicit PortRef(sys::HANDLE handle) : port_(acquire_port(handle)) {}
    ~PortRef() {
        if (port_ != nullptr) release_port(port_);
    }
    PortRef(const PortRef&) = delete;
    PortRef& operator=(const PortRef&) = delete;
    Port* get() const { return port_; }
    Port* operator->() const { return port_; }
    explicit operator bool() const { return port_ != nullptr; }
    Port* take() {  // hands the reference on (to a pending transfer)
        Port* port = port_;
        port_ = nullptr;
        return port;
    }

private:
    Port* port_;
};

// What the open found out about a descriptor, kept with it.
struct OpenedLine {
    bool is_pty = false;
    bool set_low_latency = false;
    DriverInfo driver{};
    LineSettings line{};
};

// Enters an opened descriptor in the table; nullptr (last error set) when the table is
// full or the handle numbers are used up. The caller closes its descriptors then.
sys::HANDLE add_port(int fd, int wake_fd, const OpenedLine& opened);
// Marks the port closed, wakes its waits and drops the table's reference.
sys::BOOL close_port(sys::HANDLE handle);
bool is_port_range(sys::HANDLE handle);

enum class Kind : std::uint8_t { None, Read, Write };

// A write with the RTS toggle: Before (RTS up, delay-before), Writing (the bytes, the output
// queue), Emptying (the transmitter's last bits), After (delay-after, then RTS down).
enum class ToggleStage : std::uint8_t { Off, Before, Writing, Emptying, After };

// One pooled event and the transfer that signals it.
struct EventSlot {
    std::atomic<bool> in_use{false};
    bool signalled = false;
    // The thread that created the event (this_thread_token), the only one that closes it:
    // the library creates, uses and closes each event on one thread, within one call.
    std::atomic<const void*> creator{nullptr};

    // The pending transfer (kind None: none). Touched by the thread that runs it;
    // owner and port_handle are also read by CancelIo's scan on other threads.
    Kind kind = Kind::None;
    std::atomic<const void*> owner{nullptr};
    std::atomic<std::uintptr_t> port_handle{0};
    Port* port = nullptr;  // the transfer's reference
    sys::OVERLAPPED* overlapped = nullptr;
    std::uint8_t* in = nullptr;         // read: the caller's buffer
    const std::uint8_t* out = nullptr;  // write: the caller's data
    sys::DWORD count = 0;
    sys::DWORD done = 0;
    Nanos total_deadline = kNever;  // read/write total timeout
    Nanos interval = 0;             // read interval timeout; 0: none
    Nanos last_byte = 0;            // when the last byte came (read)
    bool reply = false;             // read: ends also at a whole reply by its length field
    bool draining = false;          // write: all written, waiting for the output queue
    Nanos char_time = 0;            // write: wire time of one character
    // write on a port with the RTS toggle: where it is, until when, and whether RTS is at
    // its sending level (every end of the write puts it back).
    ToggleStage stage = ToggleStage::Off;
    Nanos stage_until = 0;    // Before, Emptying, After: when to look again
    Nanos writing_began = 0;  // the first byte handed over
    Nanos empty_bound = 0;    // Emptying: the transmitter-empty wait ends here at the latest
    bool rts_sending = false;
    bool lsr_unknown = false;  // the driver does not report its transmitter (TIOCSERGETLSR)
};

sys::HANDLE new_event();                    // nullptr with the last error set when the pool is empty
EventSlot* find_event(sys::HANDLE handle);  // nullptr when not a live event
// A live event created by the calling thread. Where pointers are 32 bits, every handle
// value is also a port number a caller can pass (Vakor_CloseSerialPort(4096) names event
// 0x1000): only the creating thread's close reaches an event, so a stray value from
// another thread cannot close the event of a transfer running there.
bool is_own_event(sys::HANDLE handle);
void free_event(EventSlot* slot);
bool is_event_range(sys::HANDLE handle);

// The slots that may be in use (for CancelIo's scan of the calling thread's transfers).
EventSlot* events_begin();
EventSlot* events_end();

// A value that tells threads apart: the address of a thread_local.
const void* this_thread_token();

}  // namespace vakor::posix
