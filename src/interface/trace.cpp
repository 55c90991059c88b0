// SPDX-License-Identifier: MIT
#include "interface/trace.hpp"

#include <cstring>

#include "VakorDLL.h"
#include "interface/result_codes.hpp"
#include "interface/version.hpp"
#include "platform/reason.hpp"
#include "platform/trace_seam.hpp"

namespace vakor::trace {

namespace seam = sys::trace_seam;

namespace {

constexpr std::size_t kSwitchCapacity = 1024;
constexpr std::size_t kLineCapacity = 1536;  // a pass-through line at its longest is under 1000

// One line of text on the stack. Everything is cut at the capacity, which leaves room for
// the newline and a NUL, so that a line is always whole.
class Line {
public:
    void text(const char* s) {
        while (*s != '\0') put(*s++);
    }
    void unsigned_number(std::uint64_t value, int min_digits = 1) {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (int i = count; i < min_digits; ++i) put('0');
        while (count > 0) put(digits[--count]);
    }
    void number(std::int64_t value) {
        if (value < 0) put('-');
        // Negated as unsigned, so that the smallest value has a defined result.
        unsigned_number(value < 0 ? 0u - static_cast<std::uint64_t>(value)
                                  : static_cast<std::uint64_t>(value));
    }
    // A field "name=value" with the number in decimal.
    void field(const char* name, std::int64_t value) {
        put(' ');
        text(name);
        put('=');
        number(value);
    }
    // A caller's text in double quotes, at most kShownChars characters of it: printable ASCII
    // as it is (a quote and a backslash escaped), every other byte as \xHH, so that the line
    // stays one line. `size` is the text's length when known; otherwise it ends at its NUL.
    void quoted(const char* name, const char* s, std::size_t size, bool size_known,
                std::size_t shown = kShownChars) {
        put(' ');
        if (name != nullptr) {
            text(name);
            put('=');
        }
        if (s == nullptr) {
            text("null");
            return;
        }
        put('"');
        std::size_t i = 0;
        for (; i < shown && (size_known ? i < size : s[i] != '\0'); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '"' || c == '\\') {
                put('\\');
                put(static_cast<char>(c));
            } else if (c >= 0x20 && c < 0x7F) {
                put(static_cast<char>(c));
            } else {
                put('\\');
                put('x');
                hex_byte(c);
            }
        }
        put('"');
        if (size_known ? i < size : s[i] != '\0') {
            text("...");
            if (size_known) {
                text(" (");
                unsigned_number(size);
                text(" chars)");
            }
        }
    }
    // Bytes in hex, the first kShownBytes of them, then how many there were in all.
    void bytes(const char* name, const std::uint8_t* data, std::size_t count) {
        put(' ');
        text(name);
        put('=');
        for (std::size_t i = 0; i < count && i < kShownBytes; ++i) {
            if (i > 0) put(' ');
            hex_byte(data[i]);
        }
        if (count > 0) put(' ');
        text(count > kShownBytes ? "... (" : "(");
        unsigned_number(count);
        text(count == 1 ? " byte)" : " bytes)");
    }
    void hex_byte(std::uint8_t b) {
        constexpr char kDigits[] = "0123456789ABCDEF";
        put(kDigits[b >> 4]);
        put(kDigits[b & 0x0F]);
    }
    void raw(const char* s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) put(s[i]);
    }
    void put(char c) {
        if (size_ < kLineCapacity - 2) buffer_[size_++] = c;
    }
    // Ends the line with a newline (and a NUL for the debug output); returns its size.
    std::size_t finish() {
        buffer_[size_++] = '\n';
        buffer_[size_] = '\0';
        return size_;
    }
    const char* data() const { return buffer_; }

private:
    char buffer_[kLineCapacity];
    std::size_t size_ = 0;
};

// What a positive result is, for the function that returned it: a handle or a count, or a
// platform error number.
enum class Positive { Value, Error };

// " -> RESULT NAME" (or " LABEL=RESULT NAME"): the name from the result codes' table, for a
// positive result only when it is a platform error number.
void result(Line& line, std::int32_t value, Positive positive, const char* label = nullptr) {
    if (label == nullptr) {
        line.text(" -> ");
    } else {
        line.put(' ');
        line.text(label);
        line.put('=');
    }
    line.number(value);
    if (value > 0 && positive == Positive::Value) return;
    if (const char* name = result_code_name(value); name != nullptr) {
        line.put(' ');
        line.text(name);
    } else if (value > 0) {
        line.text(" platform error");
    }
}

// "UTC pid:tid " at the start of every line.
void stamp(Line& line, std::int64_t utc_us) {
    char time[32];
    line.raw(time, format_utc(utc_us, time));
    line.put(' ');
    line.unsigned_number(seam::process_id());
    line.put(':');
    line.unsigned_number(seam::thread_id());
    line.put(' ');
}

std::intptr_t open_destination() {
    char value[kSwitchCapacity];
    if (!seam::read_switch(value, sizeof value)) return seam::kNoDestination;
    if (std::strcmp(value, "stderr") == 0) return seam::open_standard_error();
    if (std::strcmp(value, "debug") == 0) return seam::open_debug_output();
    if (std::strchr(value, '/') != nullptr || std::strchr(value, '\\') != nullptr) {
        return seam::open_file(value);
    }
    return seam::kNoDestination;  // neither a keyword nor a path: no trace
}

// Exactly one thread opens the destination and writes the header, all others wait for it,
// so that the process ends with one destination and the header comes first.
std::intptr_t resolve(std::intptr_t seen) {
    std::intptr_t expected = kNotRead;
    if (seen == kNotRead && g_state.compare_exchange_strong(expected, kOpening, std::memory_order_acq_rel,
                                                            std::memory_order_acquire)) {
        std::intptr_t state = kOff;
        if (const std::intptr_t destination = open_destination(); destination >= 0) {
            Line line;
            stamp(line, seam::utc_microseconds());
            line.text("trace of ");
            line.text(kVersionText);
            line.text(", pid ");
            line.unsigned_number(seam::process_id());
            seam::append(destination, line.data(), line.finish());
            state = destination + kFirstDestination;
        }
        g_state.store(state, std::memory_order_release);
        return state;
    }
    std::intptr_t state = g_state.load(std::memory_order_acquire);
    while (state == kOpening || state == kNotRead) {
        seam::yield_thread();
        state = g_state.load(std::memory_order_acquire);
    }
    return state;
}

// Everything after_* shares: the error state saved and restored, the stamp, the function's
// name first and the duration last, and the one write.
class CallLine {
public:
    CallLine(const Start& start, const char* function)
        : start_(start), saved_(seam::save_error_state()), ended_ns_(seam::monotonic_nanoseconds()) {
        const std::int64_t duration = ended_ns_ - start_.started_ns;
        stamp(line_, seam::utc_microseconds() - duration / 1000);
        line_.text(function);
    }
    CallLine(const CallLine&) = delete;
    CallLine& operator=(const CallLine&) = delete;
    ~CallLine() {
        const std::int64_t duration = ended_ns_ - start_.started_ns;
        line_.text(" (");
        line_.unsigned_number(static_cast<std::uint64_t>(duration / 1'000'000));
        line_.put('.');
        line_.unsigned_number(static_cast<std::uint64_t>(duration / 1000 % 1000), 3);
        line_.text(" ms)");
        // A failed call's line ends with the reason the platform layer gave for it, if any.
        if (failed_) {
            char why[sys::reason::kCapacity];
            if (const std::size_t size = sys::reason::get(why, sizeof why); size > 0) {
                line_.quoted("why", why, size, true, sizeof why);
            }
        }
        seam::append(start_.state - kFirstDestination, line_.data(), line_.finish());
        seam::restore_error_state(saved_);
    }
    Line& operator*() { return line_; }
    Line* operator->() { return &line_; }
    // The call failed: its line ends with the reason.
    void failed(bool yes = true) { failed_ = yes; }

private:
    Start start_;
    seam::ErrorState saved_;
    std::int64_t ended_ns_;
    Line line_;
    bool failed_ = false;
};

}  // namespace

std::size_t format_utc(std::int64_t microseconds, char* out) {
    // Whole days and the time of day, rounded towards the past for times before 1970.
    constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
    std::int64_t days = microseconds / kMicrosPerDay;
    std::int64_t of_day = microseconds % kMicrosPerDay;
    if (of_day < 0) {
        of_day += kMicrosPerDay;
        --days;
    }
    // Days since 1970-01-01 to a date of the proleptic Gregorian calendar, in eras of 400
    // years that start on 1 March, so that the leap day is the last day of a year.
    const std::int64_t z = days + 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t day_of_era = z - era * 146'097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;  // 0 is March
    const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

    Line line;
    if (year < 0) line.put('-');
    line.unsigned_number(static_cast<std::uint64_t>(year < 0 ? -year : year), 4);
    const std::int64_t fields[] = {month, day, of_day / 3'600'000'000, of_day / 60'000'000 % 60,
                                   of_day / 1'000'000 % 60};
    const char separators[] = "-T::";
    line.put('-');
    for (std::size_t i = 0; i < 5; ++i) {
        line.unsigned_number(static_cast<std::uint64_t>(fields[i]), 2);
        line.put(i < 4 ? separators[i] : '.');
    }
    line.unsigned_number(static_cast<std::uint64_t>(of_day % 1'000'000), 6);
    line.put('Z');
    const std::size_t size = line.finish() - 1;
    std::memcpy(out, line.data(), size);
    return size;
}

Start begin_slow(std::intptr_t state) {
    // Read again with acquire: the destination is used only after what its opener did (the
    // open, the header) is visible to this thread. Only the test for "off" is relaxed.
    if (state >= kFirstDestination) state = g_state.load(std::memory_order_acquire);
    if (state == kNotRead || state == kOpening) {
        const seam::ErrorState saved = seam::save_error_state();
        state = resolve(state);
        seam::restore_error_state(saved);
        if (state == kOff) return Start{kOff, 0};
    }
    // The line of this call shows only a reason given during it.
    sys::reason::clear();
    return Start{state, seam::monotonic_nanoseconds()};
}

void after_open(const Start& start, const char* name, std::uint32_t baud_rate, std::uint8_t parity,
                std::uint8_t stop_bits, std::uint8_t data_bits, std::int32_t result_value, bool failed) {
    CallLine line(start, "Vakor_OpenSerialPort");
    line->quoted("name", name, 0, false);
    line->field("baud", baud_rate);
    line->field("parity", parity);
    line->field("stop_bits", stop_bits);
    line->field("data_bits", data_bits);
    // A handle and a platform error number are both positive: the open says which it gave.
    result(*line, result_value, failed ? Positive::Error : Positive::Value);
    line.failed(failed);
}

void after_close(const Start& start, std::int32_t port, std::int32_t result_value) {
    CallLine line(start, "Vakor_CloseSerialPort");
    line->field("port", port);
    result(*line, result_value, Positive::Error);
    line.failed(result_value != VAKOR_OK);
}

void after_get(const Start& start, std::int32_t port, const char* name, const char* value,
               std::int32_t result_value) {
    CallLine line(start, "Vakor_GetSerialPortPara");
    line->field("port", port);
    line->quoted("name", name, 0, false);
    result(*line, result_value, Positive::Error);
    // The buffer holds a value only after a success; otherwise it is as the caller left it.
    if (result_value == VAKOR_OK) line->quoted("value", value, 0, false);
    line.failed(result_value != VAKOR_OK);
}

void after_set(const Start& start, std::int32_t port, const char* name, const char* value,
               std::int32_t result_value) {
    CallLine line(start, "Vakor_SetSerialPortPara");
    line->field("port", port);
    line->quoted("name", name, 0, false);
    line->quoted("value", value, 0, false);
    result(*line, result_value, Positive::Error);
    line.failed(result_value != VAKOR_OK);
}

namespace {

// " reconnected" or " reconnect failed: REASON" when the call's transmit purge found a
// mapped port's line lost; nothing otherwise.
void reconnect_note(Line& line, std::int32_t port) {
    const seam::Reconnect note = seam::take_reconnect(port);
    if (note.reconnected) line.text(" reconnected");
    if (note.failed) {
        line.text(" reconnect failed: ");
        line.text(note.failure != nullptr ? note.failure : "unknown");
    }
}

// Vakor_Transmit and Vakor_Receive: the port, a missing buffer, the count asked for, the result,
// and the bytes moved. `failed`: the result is an error (a receive's positive platform error
// number looks like a count, and the call says which it was): shown by its name, no bytes.
void transfer_line(const Start& start, const char* function, std::int32_t port, const char* buffer_name,
                   const std::uint8_t* buffer, const char* size_name, std::uint32_t size,
                   std::int32_t result_value, bool failed, const char* bytes_name, bool purged) {
    CallLine line(start, function);
    line->field("port", port);
    if (buffer == nullptr) {
        line->put(' ');
        line->text(buffer_name);
        line->text("=null");
    }
    line->field(size_name, size);
    result(*line, result_value, failed ? Positive::Error : Positive::Value);
    if (!failed && result_value > 0 && buffer != nullptr) {
        line->bytes(bytes_name, buffer, static_cast<std::size_t>(result_value));
    }
    if (purged) reconnect_note(*line, port);
    line.failed(failed);
}

}  // namespace

void after_transmit(const Start& start, std::int32_t port, const std::uint8_t* data, std::uint32_t count,
                    std::int32_t result_value) {
    // A transmit gives a count written or a negative code, never a positive error number.
    const bool failed = result_value < 0 || static_cast<std::uint32_t>(result_value) > count;
    transfer_line(start, "Vakor_Transmit", port, "data", data, "count", count, result_value, failed, "sent",
                  true);
}

void after_receive(const Start& start, std::int32_t port, const std::uint8_t* buffer, std::uint32_t capacity,
                   std::int32_t result_value, bool failed) {
    transfer_line(start, "Vakor_Receive", port, "buffer", buffer, "capacity", capacity, result_value, failed,
                  "received", false);
}

void after_pass_through(const Start& start, std::int32_t port, const std::int32_t* length,
                        std::int32_t length_in, const char* command, const PassThroughRecord& record,
                        std::int32_t result_value) {
    CallLine line(start, "Vakor_PassThroughCmd");
    line->field("port", port);
    if (length == nullptr) {
        line->text(" length=null");
    } else {
        line->field("length", length_in);
    }
    // The text is read for exactly its length, as the call reads it, and only when that is valid.
    if (command == nullptr) {
        line->text(" command=null");
    } else if (record.request_size > 0) {
        line->quoted("command", command, static_cast<std::size_t>(length_in), true);
    }
    result(*line, result_value, Positive::Error);
    line.failed(result_value != VAKOR_OK);
    if (result_value == VAKOR_OK) line->field("length", *length);
    if (record.request_size == 0) return;  // the arguments were refused: nothing was built
    line->bytes("request", record.request, record.request_size);
    if (result_value == VAKOR_E_SEND) {
        // The request did not go out: nothing was received. The transmit's code says which
        // step failed: a purge (where a network port finds its connection gone) or the write.
        result(*line, record.transmitted, Positive::Error, "transmit");
        line->text(record.transmitted == VAKOR_E_PURGE_TX || record.transmitted == VAKOR_E_PURGE_RX
                       ? " step=purge"
                       : " step=write");
    } else if (!record.receive_failed && record.received >= 0 &&
               record.received <= static_cast<std::int32_t>(kMaxPacket)) {
        // The raw reply, also (above all) when it failed a check.
        line->bytes("reply", record.reply, static_cast<std::size_t>(record.received));
    } else {
        // A receive that failed, by its code.
        result(*line, record.received, Positive::Error, "receive");
        if (record.received != VAKOR_E_TIMEOUT) line->text(" step=receive");
    }
    reconnect_note(*line, port);
}

void after_version(const Start& start, const char* buffer) {
    CallLine line(start, "Vakor_GetDllVersion");
    if (buffer == nullptr) {
        line->text(" buffer=null");
    } else {
        line->text(" ->");
        line->quoted(nullptr, buffer, 0, false);
    }
}

}  // namespace vakor::trace
