// SPDX-License-Identifier: MIT
// vakor: the command-line tool for a person at a device (or at the simulator), built on the
// library's public interface alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VakorDLL.h"
#include "codes.hpp"
#include "hex.hpp"
#include "host.hpp"
#include "hints.hpp"
#include "options.hpp"
#include "reasons.hpp"
#include "tool.hpp"
#include "warnings.hpp"

namespace vakor::cli {

// Turns a command line into one exit status: run() parses the arguments against the table in
// commands(), then calls the function of the chosen entry. The functions that talk to one port
// build a Port, which opens it in the constructor and closes it when the function returns or
// throws. Results go to stdout, while failures, warnings and progress go to stderr, so that output
// can be piped. Checks of the arguments come before the Port is built, so a usage error leaves the
// line untouched. A repeated pass also shares the flag g_interrupted with its interrupt handler,
// and gathers times and failures for the closing figures.
void print_advice(std::int32_t code, Operation operation) {
    const CodeInfo info = describe(code, operation);
    // The text is a string_view, which need not end in a zero byte, so the length goes along as
    // the precision, and that has to be an int.
    if (!info.advice.empty())
        std::fprintf(stderr, "  what to do: %.*s\n", static_cast<int>(info.advice.size()),
                     info.advice.data());
}

// The failure line comes first and the advice, if the code has some for this operation, on the
// line below. The operation matters because the same code can be described differently for another
// one.
void report_failure(std::string_view command, std::string_view what, std::int32_t code, Operation operation) {
    std::fprintf(stderr, "vakor %.*s: %.*s failed: %s\n", static_cast<int>(command.size()), command.data(),
                 static_cast<int>(what.size()), what.data(), code_line(code, operation).c_str());
    print_advice(code, operation);
}

// Makes two independent checks, so one text can get both messages. Neither changes the text or
// stops the command; run_pass sends it as typed.
void warn_about_command_text(std::string_view command, const std::string& text) {
    const std::vector<std::size_t> zeros = zero_read_positions(text);
    if (!zeros.empty()) {
        std::string list;
        // At most eight characters are spelt out, so a long text in lower case does not flood the
        // terminal. A ninth one only adds the dots after the loop.
        for (std::size_t i = 0; i < zeros.size() && i < 8; ++i) {
            if (i != 0) list += ", ";
            const char c = text[zeros[i]];
            // Only visible ASCII is echoed. A space between quotes would be easy to miss, and a
            // control character could disturb the terminal.
            if (c >= 0x21 && c <= 0x7E) {
                list += '\'';
                list += c;
                list += '\'';
            } else {
                list += "a space or control";
            }
            list += " at ";
            // Positions are indexes from 0, shown to the user counted from 1: in "1a" the letter
            // has index 1 and is reported as 'a' at 2.
            list += std::to_string(zeros[i] + 1);
        }
        if (zeros.size() > 8) list += ", ...";
        std::fprintf(stderr,
                     "vakor %.*s: warning: the library reads %s as the digit 0 (it takes only 0-9 and A-F); "
                     "sending the text unchanged\n",
                     static_cast<int>(command.size()), command.data(), list.c_str());
    }
    // An odd size is at least 1, so there is a last character to speak of. "ABC" becomes AB 0C,
    // and the note names 0C. A text above the limit gets no note.
    if (text.size() % 2 != 0 && text.size() <= VAKOR_COMMAND_MAX) {
        std::fprintf(stderr,
                     "vakor %.*s: note: an odd number of characters: the last one makes the byte %02X\n",
                     static_cast<int>(command.size()), command.data(), library_data(text).back());
    }
}

namespace {

// The help text of --baud states this default as a literal, so the two have to be changed
// together.
constexpr std::uint32_t kDefaultBaud = 9600;

// Exit statuses as the commands' help gives them.
constexpr ExitStatus kOk{kExitOk, "success"};
constexpr ExitStatus kLibrary{kExitLibraryError, "the library returned an error"};
constexpr ExitStatus kUsage{kExitUsage, "usage error"};
constexpr ExitStatus kOpen{kExitOpen, "the port could not be opened"};

// Built on the first call and kept until the process ends, so callers may hold on to the
// reference. The options listed here are the ones that the Port constructor reads by name.
const ToolHelp& tool_help() {
    static const ToolHelp help = {
        "vakor COMMAND [ARGUMENTS] [OPTIONS]",
        R"(
Talks to an access-control device on a serial port through VakorDLL.
)",
        {{"baud", ValueKind::Number, "N", "baud rate to open the port with (default 9600)", 1, UINT32_MAX},
         {"frame", ValueKind::Frame, "DPS", "data bits 5-8, parity N/O/E/M/S, stop bits 1/1.5/2 (default 8N1)"},
         {"timeout", ValueKind::Number, "MS", "the library's receive timeout, 0 to 65535 ms (default 2500)", 0,
          65535}},
        R"(PORT is COM1 to COM256. On Linux COMn opens /dev/ttyS<n-1>; with VAKOR_COM_DIR set, the
name opens $VAKOR_COM_DIR/NAME instead (a directory of links such as COM3 -> /dev/ttyUSB0).
)",
        {{kExitOk, "success"},
         {kExitLibraryError, "the library returned an error for the operation (its name and meaning go to stderr)"},
         {kExitUsage, "usage error: unknown command or option, a malformed value, wrong arguments"},
         {kExitOpen, "the port could not be opened (scan: no port to scan)"},
         {kExitMapping, "ports --check: a faulty line in the port mapping, or a mapping that cannot be read"},
         {kExitInterrupted, "pass --repeat or scan was interrupted (the figures so far are printed)"}},
        "'vakor COMMAND --help' describes a command.\n",
    };
    return help;
}

// Carries no data because the message is already on stderr when it is thrown. run() only turns it
// into the exit status kExitOpen.
class OpenFailed {};

// An open port for the length of one command, with the line settings and timeout of the options.
class Port {
public:
    // Needs the port name as the first positional argument, so it suits only commands whose table
    // entry begins with PORT. When it returns, the handle is open and the settings are applied;
    // otherwise it has thrown OpenFailed.
    Port(std::string_view command, const Arguments& args) : command_(command) {
        const std::string& name = args.positional.at(0);
        const std::uint32_t baud = args.number("baud", kDefaultBaud);
        const Frame frame = parse_frame(args.value("frame").value_or("8N1"));
        // Left empty when the option is absent, since 0 is a valid timeout and cannot stand for
        // "not given". Without the option the library's own timeout stays as it is.
        std::optional<std::uint32_t> timeout;
        if (args.has("timeout")) timeout = args.number("timeout", 0);

        note_port(name);  // whose advice the failures get (hints.hpp)
        // The library takes parity, stop bits, data bits in that order, unlike the frame text,
        // which starts with the data bits.
        handle_ = Vakor_OpenSerialPort(name.c_str(), baud, frame.parity, frame.stop_bits, frame.data_bits);
        // Only a positive value is a handle. Here handle_ holds the error code instead, and
        // close() ignores such values.
        if (handle_ <= 0) {
            std::fprintf(stderr, "vakor %.*s: cannot open %s: %s\n", static_cast<int>(command.size()),
                         command.data(), name.c_str(), code_line(handle_, Operation::Open).c_str());
            print_advice(handle_, Operation::Open);
            if (handle_ == VAKOR_E_PORT_UNAVAILABLE) host::explain_unavailable(name);
            throw OpenFailed{};
        }
        if (timeout) {
            const std::string text = std::to_string(*timeout);
            // Parameters travel as text, so the number parsed from the option is turned back into
            // digits, without any leading zeros or signs.
            const std::int32_t result = Vakor_SetSerialPortPara(handle_, "Timeout", text.c_str());
            if (result != VAKOR_OK) {
                report_failure(command, "setting Timeout", result, Operation::Set);
                // The destructor does not run for an object whose constructor throws, so the port
                // opened above has to be closed by hand.
                close();
                throw OpenFailed{};
            }
        }
    }
    // Closing here covers every way out of a command, early returns and exceptions included. A
    // failed close is reported on stderr but does not change the exit status.
    ~Port() { close(); }
    // A copy would hold the same handle, and the two destructors would close it twice.
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    std::int32_t handle() const { return handle_; }

private:
    void close() {
        if (handle_ <= 0) return;
        const std::int32_t result = Vakor_CloseSerialPort(handle_);
        if (result != VAKOR_OK) report_failure(command_, "closing the port", result, Operation::Close);
        // Makes a second call do nothing, whatever the first close returned.
        handle_ = 0;
    }

    // Only a view: the characters must outlive the Port. The commands here pass string literals,
    // which do.
    std::string_view command_;
    std::int32_t handle_ = 0;
};

// ---- version

int run_version(const Arguments&) {
    // The call takes no size, so the buffer has to have the size that the library's header sets.
    char text[VAKOR_VERSION_SIZE] = {};
    Vakor_GetDllVersion(text);
    std::printf("%s\n", text);
    return kExitOk;
}

// ---- pass

void print_reply(std::span<const std::uint8_t> reply) {
    // The layout used below: length in bytes 1 and 2, code in 3, status in 4, data from 5 on, and
    // two check bytes at the end.
    const std::size_t length = reply.size();
    std::printf("reply:   %s (%s)\n", to_hex(reply).c_str(), counted(length, "byte").c_str());
    // With fewer than three bytes the length field is incomplete, so only the raw line above is
    // printed.
    if (length < 3) return;
    // The low byte comes first: 08 00 gives 8 | 0 << 8 = 8, and 00 01 would give 256. This is the
    // value the packet states, not the count received.
    std::printf("  length: %u\n", static_cast<unsigned>(reply[1] | reply[2] << 8));
    // Five bytes before the data and two check bytes after it make 7, the smallest reply in which
    // no fields overlap.
    if (length >= 7) {
        std::printf("  code:   %02X\n", reply[3]);
        std::printf("  status: %02X (ok)\n", reply[4]);
        // A reply of 9 bytes has 9 - 7 = 2 data bytes, at offsets 5 and 6. The test above keeps
        // the subtraction from wrapping around.
        const auto data = reply.subspan(5, length - 7);
        if (data.empty()) {
            std::printf("  data:   (none)\n");
        } else {
            std::printf("  data:   %s (%s)\n", to_hex(data).c_str(), counted(data.size(), "byte").c_str());
        }
    } else {
        // In a reply this short the status byte (offset 4) is one of the check bytes.
        std::printf("  status: %02X (ok; a reply under 7 bytes has no data)\n", length > 4 ? reply[4] : 0);
    }
    // The early return leaves at least three bytes here, so both offsets exist.
    std::printf("  check:  %02X %02X\n", reply[length - 2], reply[length - 1]);
}

// Of a type that a signal handler may write while the main code reads it. It is set once and never
// cleared, so every later test in the process sees the interrupt.
volatile std::sig_atomic_t g_interrupted = 0;
// Does nothing but set the flag. The loops of pass poll it, so the exchange under way can finish
// and the figures still get printed.
void on_interrupt() {
    g_interrupted = 1;
}

// Returns a measured value, never one interpolated between two. The values must be sorted in
// ascending order, and there must be at least one. For 10 values and 95 percent the rank is
// ceil(9.5) = 10, which is the largest value.
double nearest_rank(const std::vector<double>& sorted, double percent) {
    const auto rank =
        static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(sorted.size())));
    // Ranks count from 1 and indexes from 0. The clamp covers rank 0, which 0 percent would give,
    // and a rank that rounding pushes past the end.
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Needs sorted, non-empty input: with no values the index n / 2 - 1 would wrap around. For 1, 2,
// 4, 8 it gives (2 + 4) / 2 = 3.
double median(const std::vector<double>& sorted) {
    const std::size_t n = sorted.size();
    return n % 2 != 0 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

// Shows how a repeated pass is going. On a terminal it rewrites one line, at most every 100 ms;
// elsewhere it is silent unless forced, and then adds a line at most once a second.
class Progress {
public:
    // on_ is computed from tty_, and members are initialised in the order they are declared, so
    // tty_ has to stay declared before on_.
    Progress(bool forced, std::uint32_t total)
        : tty_(host::stderr_is_terminal()), on_(tty_ || forced), total_(total) {}

    void update(std::uint32_t done, std::uint32_t failed, double last_ms, bool final) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        const auto interval = tty_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
        // The final call skips the rate limit, so the last state is shown however short the run
        // was.
        if (!final && now - last_ < interval) return;
        last_ = now;
        // The control sequence returns to the first column and erases the rest of the line, so a
        // shorter text leaves nothing of a longer one behind.
        std::fprintf(stderr, "%spass %u/%u  failed %u  last %.3f ms%s", tty_ ? "\r\033[K" : "", done, total_,
                     failed, last_ms, tty_ ? "" : "\n");
        // On a terminal the finished line is wiped at once, so the figures that follow start on an
        // empty line. In a log the last line stays.
        if (final && tty_) std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }

private:
    bool tty_;
    bool on_;
    std::uint32_t total_;
    // Starts at the clock's epoch and not at the current time, so the first update normally finds
    // the interval long past and prints.
    std::chrono::steady_clock::time_point last_{};
};

// When the failures of one code came, over a --repeat run: the first and the last (the
// exchange's number from 1, and its start in seconds from the run's start), and the first
// exchange that succeeded after the last one.
struct FailureSpan {
    std::uint32_t first = 0, last = 0, recovered = 0;  // 0: none (yet)
    // Each time means something only while the number of the same name is not 0.
    double first_s = 0, last_s = 0, recovered_s = 0;
};

// Keeps one span per error code, not one per outage. With failures of a code at 3 and 4, a success
// at 5 and another failure at 9, the span ends as first 3, last 9, and no recovery.
class FailureTimeline {
public:
    // Expects every exchange in rising order, successes too, because a success is what ends an
    // outage. The number must start at 1, since 0 marks an unset field.
    void record(std::uint32_t number, double at_s, std::int32_t result) {
        if (result == VAKOR_OK) {
            for (auto& [code, span] : spans_) {
                // Only the first success after the last failure counts, so spans that have already
                // recovered keep their number. One success closes the open spans of all codes.
                if (span.recovered == 0) {
                    span.recovered = number;
                    span.recovered_s = at_s;
                }
            }
            return;
        }
        // The first failure of a code creates its span with zeros, which the test below takes as
        // "no first failure yet".
        FailureSpan& span = spans_[result];
        if (span.first == 0) {
            span.first = number;
            span.first_s = at_s;
        }
        span.last = number;
        span.last_s = at_s;
        // A new failure cancels the recovery noted earlier, so that it refers to the last failure
        // and not to one before it.
        span.recovered = 0;
    }

    // One line per code on stderr: "  VAKOR_E_NO_REPLY x200: first #76 at 12.345 s, last #275
    // at 40.100 s; ok again at #276 (40.300 s)".
    void print(const std::map<std::int32_t, std::uint32_t>& counts) const {
        // The map is ordered, so the lines come in ascending order of the codes and not in order
        // of time.
        for (const auto& [code, span] : spans_) {
            const CodeInfo info = describe(code, Operation::PassThrough);
            // A code without a known name is shown as its number.
            const std::string name = info.name.empty() ? std::to_string(code) : std::string(info.name);
            const auto count = counts.find(code);
            // The count comes from the caller's map, as the span keeps only the edges. A code
            // missing there is printed as x0.
            std::fprintf(stderr, "  %s x%u: first #%u at %.3f s, last #%u at %.3f s; ", name.c_str(),
                         count == counts.end() ? 0u : count->second, span.first, span.first_s, span.last,
                         span.last_s);
            if (span.recovered != 0) {
                std::fprintf(stderr, "ok again at #%u (%.3f s)\n", span.recovered, span.recovered_s);
            } else {
                std::fprintf(stderr, "no success after it\n");
            }
        }
    }

private:
    std::map<std::int32_t, FailureSpan> spans_;
};

// Waits up to `ms` milliseconds, ending early once the run is interrupted.
void pause_unless_interrupted(std::uint32_t ms) {
    // The flag is tested between slices, so an interrupt takes effect after about 50 ms even in an
    // hour's pause. A wait of 120 ms sleeps 50, 50 and 20.
    constexpr std::uint32_t kSlice = 50;
    for (std::uint32_t left = ms; left > 0 && g_interrupted == 0;) {
        const std::uint32_t step = std::min(left, kSlice);
        host::sleep_ms(step);
        left -= step;
    }
}

// Runs one exchange, or many on one open port. A single one prints its reply and round trip and
// returns early; a repeated one goes on after failures and ends with statistics. The request goes
// out as typed, whatever the warnings say.
int run_pass(const Arguments& args) {
    const std::string& text = args.positional.at(1);
    const std::uint32_t repeat = args.number("repeat", 1);
    const std::uint32_t interval_ms = args.number("interval", 0);
    // Without --repeat the count is 1 and these options would have no effect, so they are refused,
    // before the port is opened.
    if (args.has("progress") && !args.has("repeat")) throw UsageError("--progress goes with --repeat");
    if (args.has("interval") && !args.has("repeat")) throw UsageError("--interval goes with --repeat");
    warn_about_command_text("pass", text);

    Port port("pass", args);
    // A longer text is not shown as a request, but it still goes to the library below, whose error
    // then reaches the user.
    if (text.size() <= VAKOR_COMMAND_MAX) {
        const Bytes request = library_request(text);
        std::printf("request: %s (%s)\n", to_hex(request).c_str(), counted(request.size(), "byte").c_str());
    }
    // When stdout is a pipe it is buffered, and the request would otherwise appear only after the
    // wait for the reply.
    std::fflush(stdout);

    // A single exchange keeps the platform's usual handling of Ctrl-C, since there are no figures
    // to save.
    if (repeat > 1) host::on_interrupt(on_interrupt);

    Progress progress(args.has("progress"), repeat);
    std::vector<double> times_ms;
    std::map<std::int32_t, std::uint32_t> failures;
    std::uint32_t failed = 0;
    std::uint32_t done = 0;
    bool shown = false;
    double last_ms = 0;
    FailureTimeline timeline;
    const auto run_start = std::chrono::steady_clock::now();
    // done goes up only after a complete pass through the body. The break below skips that, so
    // done counts the exchanges that really took place.
    for (; done < repeat && g_interrupted == 0; ++done) {
        // Comes before the exchanges numbered 1000, 2000 and so on, so a shorter run never trims.
        if (done % 1000 == 999) trim_reason_trace();
        // The pause lies between exchanges: there is none before the first, and none after the
        // last.
        if (done != 0) pause_unless_interrupted(interval_ms);
        // The pause may have ended early because of an interrupt. Without this second test one
        // more exchange would still be sent.
        if (g_interrupted != 0) break;
        // Passed by pointer: it goes in as the length of the text and comes back as that of the
        // reply, so it has to be set anew each time. The limit keeps the cast to 32 bits from
        // overflowing.
        std::int32_t length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
        // Cleared for each exchange, so no bytes of an earlier reply can show up in a later one.
        std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
        const auto start = std::chrono::steady_clock::now();
        const std::int32_t result = Vakor_PassThroughCmd(port.handle(), &length, text.c_str(), reply);
        // Only the library call is timed, not the pause or the printing. The steady clock is not
        // moved by changes to the system time.
        last_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Records the start of the exchange, not its end, so a failure that waited for the whole
        // timeout is dated to when it was sent.
        timeline.record(done + 1, std::chrono::duration<double>(start - run_start).count(), result);
        if (result == VAKOR_OK) {
            // Only successes enter the statistics. Failed exchanges that ran into the timeout
            // would otherwise drive up the maximum and the p95.
            times_ms.push_back(last_ms);
            // Prints the first reply that succeeds, which need not be that of the first exchange,
            // and none after it.
            if (!shown) {
                print_reply(std::span<const std::uint8_t>(
                    reply, static_cast<std::size_t>(std::clamp(length, 0, VAKOR_REPLY_SIZE))));
                if (repeat == 1) std::printf("round trip: %.3f ms\n", last_ms);
                std::fflush(stdout);
                shown = true;
            }
        } else {
            ++failed;
            // The full message and advice appear only for the first failure of each code. 200
            // exchanges without a reply give one message here and x200 in the summary.
            if (failures[result]++ == 0) {
                report_failure("pass", "the pass-through", result, Operation::PassThrough);
                // The library hands back no reply that failed a check: say how to see it raw.
                if (result == VAKOR_E_REPLY_CHECK || result == VAKOR_E_REPLY_LENGTH ||
                    result == VAKOR_E_TRANSFER) {
                    std::fprintf(stderr, "  the raw reply: vakor send %s %s --recv\n",
                                 args.positional[0].c_str(), to_hex(library_request(text)).c_str());
                }
            }
        }
        // done is raised only at the end of the pass, hence the + 1 to include the exchange just
        // finished.
        if (repeat > 1) progress.update(done + 1, failed, last_ms, false);
    }
    if (repeat == 1) return failed == 0 ? kExitOk : kExitLibraryError;

    // Has to precede the figures, because on a terminal it clears the progress line. The loop is
    // over, so done is already the full count.
    progress.update(done, failed, last_ms, true);
    // The smallest and largest value, the median and the percentile all need at least one time,
    // and the last two also need them sorted.
    if (!times_ms.empty()) {
        std::sort(times_ms.begin(), times_ms.end());
        std::printf("round trips: %zu ok of %u: min %.3f ms, median %.3f ms, p95 %.3f ms, max %.3f ms\n",
                    times_ms.size(), done, times_ms.front(), median(times_ms), nearest_rank(times_ms, 95),
                    times_ms.back());
    } else {
        std::printf("round trips: 0 ok of %u\n", done);
    }
    if (failed != 0) {
        std::string list;
        for (const auto& [code, count] : failures) {
            const CodeInfo info = describe(code, Operation::PassThrough);
            if (!list.empty()) list += ", ";
            list += (info.name.empty() ? std::to_string(code) : std::string(info.name)) + " x" +
                    std::to_string(count);
        }
        std::fprintf(stderr, "vakor pass: %u of %u failed: %s\n", failed, done, list.c_str());
        timeline.print(failures);
    }
    // Goes before the failure status: an interrupted run returns kExitInterrupted even when some
    // exchanges failed, and also when the interrupt came during the last one.
    if (g_interrupted != 0) {
        std::fprintf(stderr, "vakor pass: interrupted after %u of %u\n", done, repeat);
        return kExitInterrupted;
    }
    return failed == 0 ? kExitOk : kExitLibraryError;
}

// ---- send and recv

std::uint32_t max_option(const Arguments& args) {
    // The help texts of send and recv state this default as the literal 255, so they have to agree
    // with the constant.
    return args.number("max", VAKOR_REPLY_SIZE);
}

// Receives up to --max bytes and prints them; the exit status of the command.
int receive_and_print(std::string_view command, const Port& port, std::uint32_t capacity) {
    // At least one element, so that data() points at real memory when --max is 0. The library is
    // still told the true capacity of 0.
    std::vector<std::uint8_t> buffer(std::max<std::uint32_t>(capacity, 1));
    const std::int32_t result = Vakor_Receive(port.handle(), buffer.data(), capacity);
    // A positive result is a count or a platform error number: above the capacity it can
    // only be an error; within it, the library's trace says which.
    if (result < 0 || static_cast<std::uint32_t>(result) > capacity || last_result_was_error(result)) {
        report_failure(command, "receiving", result, Operation::Receive);
        return kExitLibraryError;
    }
    // A result of 0 that is no error gets this far and is printed as an empty receive, with a
    // successful exit.
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(result), capacity);
    std::printf("received: %s (%s)\n", to_hex(std::span(buffer.data(), count)).c_str(),
                counted(count, "byte").c_str());
    return kExitOk;
}

int run_send(const Arguments& args) {
    std::string text;
    // Arguments are joined with single spaces, skipping the port at index 0: "01 08" and "00"
    // become "01 08 00". An error in the digits is thus found in the joined text.
    for (std::size_t i = 1; i < args.positional.size(); ++i) text += (i > 1 ? " " : "") + args.positional[i];
    std::string error;
    const std::optional<Bytes> bytes = parse_raw_hex(text, error);
    // Thrown before the Port is built, so malformed digits never open the line or send a part of
    // the bytes.
    if (!bytes) throw UsageError("HEX: " + error);
    if (args.has("max") && !args.has("recv")) throw UsageError("--max goes with --recv");
    const std::uint32_t capacity = max_option(args);

    Port port("send", args);
    const std::int32_t result =
        Vakor_Transmit(port.handle(), bytes->data(), static_cast<std::uint32_t>(bytes->size()));
    // The result is a count when it is not negative, and that count is printed below. The hex
    // beside it shows the bytes as parsed.
    if (result < 0) {
        report_failure("send", "sending", result, Operation::Transmit);
        return kExitLibraryError;
    }
    std::printf("sent:     %s (%s)\n", to_hex(*bytes).c_str(),
                counted(static_cast<std::size_t>(result), "byte").c_str());
    // Makes the line visible before the receive, which may wait for the whole timeout.
    std::fflush(stdout);
    if (!args.has("recv")) return kExitOk;
    // Uses the port that is still open. Closing and opening it in between could lose a reply that
    // arrives at once.
    return receive_and_print("send", port, capacity);
}

int run_recv(const Arguments& args) {
    const std::uint32_t capacity = max_option(args);
    Port port("recv", args);
    return receive_and_print("recv", port, capacity);
}

// ---- get and set

int run_get(const Arguments& args) {
    // The name goes to the library as typed, so a different spelling such as "baud" is for the
    // library to refuse, not for the tool.
    const std::string& name = args.positional.at(1);
    Port port("get", args);
    // The call is given no size, so the buffer must have the library's own size for a parameter's
    // text.
    char value[VAKOR_PARA_SIZE] = {};
    const std::int32_t result = Vakor_GetSerialPortPara(port.handle(), name.c_str(), value);
    if (result != VAKOR_OK) {
        report_failure("get", "reading " + name, result, Operation::Get);
        return kExitLibraryError;
    }
    std::printf("%s\n", value);
    return kExitOk;
}

// Changes the parameter, then reads it back and prints what the library reports, not what was
// typed. The exit status is success only when both steps worked.
int run_set(const Arguments& args) {
    const std::string& name = args.positional.at(1);
    const std::string& value = args.positional.at(2);
    // The library reads the value its own way (9600x is 9600): say so, and what was set.
    const std::optional<std::string> misreading = value_misreading(name, value);
    // Holds the warning back until the outcome is known, as one message covers both. For Baud
    // 9600x it ends with "Baud is now 9600". It does nothing when the value was read as typed.
    const auto warn = [&](const std::string& outcome) {
        if (misreading)
            std::fprintf(stderr, "vakor set: warning: the library reads %s '%s' %s; %s\n", name.c_str(),
                         value.c_str(), misreading->c_str(), outcome.c_str());
    };
    Port port("set", args);
    std::int32_t result = Vakor_SetSerialPortPara(port.handle(), name.c_str(), value.c_str());
    if (result != VAKOR_OK) {
        warn("nothing was set");
        report_failure("set", "setting " + name, result, Operation::Set);
        return kExitLibraryError;
    }
    char read_back[VAKOR_PARA_SIZE] = {};
    result = Vakor_GetSerialPortPara(port.handle(), name.c_str(), read_back);
    if (result != VAKOR_OK) {
        // The change is in effect here although the command fails, so the message must not suggest
        // that nothing happened.
        warn("it was set, but cannot be read back");
        report_failure("set", "reading " + name + " back", result, Operation::Get);
        return kExitLibraryError;
    }
    warn(std::string(name) + " is now " + read_back);
    std::printf("%s\n", read_back);
    return kExitOk;
}

// ---- the command table

const std::vector<Command>& commands() {
    // Each entry gives the name, summary, usage, help, positional arguments, options, a bool, exit
    // statuses and function. The bool is true for the five commands that build a Port. Option
    // names are plain strings matched by the lookups in the functions, so the compiler does not
    // notice when one is renamed on one side only.
    static const std::vector<Command> table = {
        {"version",
         "print the library's version text",
         "vakor version",
         R"(
Prints the library's version text, such as "VakorDll 1.0.0".
)",
         {},
         {},
         false,
         {kOk, kUsage},
         run_version},
        {"pass",
         "send HEX as a device command; print the request, the reply and its fields",
         "vakor pass PORT HEX [--repeat N [--interval MS] [--progress]] [port options]",
         R"(
Sends HEX as a device command through the library's pass-through: the library turns the
text into data bytes, wraps them in a request packet (01, length, 10, data, two check
bytes), sends it, waits for the reply and checks its length, check bytes and status.
Prints the request, the reply in hex, its fields (length, code, status, data, check
bytes) and the round-trip time.

HEX goes to the library exactly as given, up to 498 characters (249 data bytes). The
library reads two characters per byte and takes only 0-9 and A-F as digits: lower-case
a-f, spaces and every other character count as 0, and an odd last character makes a byte
of its own (0102 -> 01 02, ABC -> AB 0C). The tool warns on stderr about such characters
but sends the text unchanged, so that the device gets what the library makes of it.

A reply that fails a check is not handed back by the library; to see its bytes, send the
request packet yourself: vakor send PORT 01 08 00 10 01 02 1A E5 --recv

With --repeat the exit status is 1 when any exchange failed, and 130 when the run was
interrupted (Ctrl-C: the exchange under way ends, then the figures so far are printed).
)",
         {{"PORT", true}, {"HEX", true}},
         {{"repeat", ValueKind::Number, "N",
           "do it N times, then print min, median, p95 and max round-trip\n"
           "times; a failed exchange is counted and the run goes on; a\n"
           "progress line goes to stderr when it is a terminal",
           1, 100000000},
          {"interval", ValueKind::Number, "MS",
           "with --repeat: pause MS ms after each exchange, 0 to 3600000\n"
           "(to watch an outage and the recovery)",
           0, 3600000},
          {"progress", ValueKind::Flag, "", "the progress line also when stderr is not a terminal"}},
         true,
         {kOk, kLibrary, kUsage, kOpen, {kExitInterrupted, "--repeat interrupted"}},
         run_pass},
        {"send",
         "send raw bytes (the line is purged first); --recv to read what comes back",
         "vakor send PORT HEX... [--recv [--max N]] [port options]",
         R"(
Sends raw bytes with the library's transmit, which purges both line buffers first. HEX
is read by the tool: two hex digits per byte, either case, with spaces, ':', '-' or ','
allowed between bytes (several arguments are joined). Nothing is added: to send a device
packet, give all of it, check bytes included.
)",
         {{"PORT", true}, {"HEX", true, true}},
         {{"recv", ValueKind::Flag, "", "then receive on the same open port, as 'vakor recv' does"},
          {"max", ValueKind::Number, "N", "with --recv: receive at most N bytes, 0 to 65536 (default 255)", 0,
           65536}},
         true,
         {kOk, kLibrary, kUsage, kOpen},
         run_send},
        {"recv",
         "receive raw bytes within the receive timeout",
         "vakor recv PORT [--max N] [port options]",
         R"(
Receives raw bytes with the library's receive: it waits up to the receive timeout for a
first byte and ends at a quiet gap of 50 ms, at N bytes, or at the timeout. Nothing is
purged first: bytes already waiting on the line are received.
)",
         {{"PORT", true}},
         {{"max", ValueKind::Number, "N", "receive at most N bytes, 0 to 65536 (default 255)", 0, 65536}},
         true,
         {kOk, kLibrary, kUsage, kOpen},
         run_recv},
        {"get",
         "read a port parameter: Baud, Frame or Timeout",
         "vakor get PORT NAME [port options]",
         R"(
Prints a port parameter as the library reports it. NAME is Baud (the baud rate), Frame
(data bits, parity, stop bits, such as 8N1) or Timeout (the receive timeout in ms),
spelt exactly so.
)",
         {{"PORT", true}, {"NAME", true}},
         {},
         true,
         {kOk, kLibrary, kUsage, kOpen},
         run_get},
        {"set",
         "change a port parameter, then read it back",
         "vakor set PORT NAME VALUE [port options]",
         R"(
Changes a port parameter through the library, then prints it as read back. NAME is
Baud, Frame or Timeout, spelt exactly so; VALUE is text as the library reads it (a
decimal number; a frame such as 8N1 or 7E2). When the library reads VALUE as something
else than what was typed (Baud 9600x is 9600, Frame 5N1.5 is 5N1: one and a half stop
bits come only with an open, --frame 5N1.5), a warning on stderr says so and what was set.

Every vakor command opens the port anew with its own --baud and --frame, and Timeout
belongs to the library in this process only, so a change made here does not carry to the
next command: 'set' shows what the library and the port accept.
)",
         {{"PORT", true}, {"NAME", true}, {"VALUE", true}},
         {},
         true,
         {kOk, kLibrary, kUsage, kOpen},
         run_set},
        {"ports",
         "list the serial ports and the names that open them, opening none",
         "vakor ports [--json] [--all] [--com-dir DIR] [--check]",
         R"(
Lists the machine's serial ports, one line each, without opening any (an open toggles
DTR and RTS, which resets some devices). Each line: the names the library opens the port
under (- for none), the device path, the driver, and where known: for a USB adapter its
vendor:product ids, manufacturer, product, serial number and interface number (the ports
of a multi-port adapter share a serial number), its stable name in /dev/serial/by-id (or
by-path, where adapters without a serial number would share one by-id name), the ftdi_sio
latency timer (it adds to every reply: 16 ms by default), and the ln -s line that names
an adapter no name opens yet. The system console is marked: scan never touches it.

On Linux the names are the links in VAKOR_COM_DIR (each listed, also one that leads to a
pseudo-terminal such as vakor-sim's, or to nothing: marked missing), or, with
VAKOR_COM_DIR unset, COMn for /dev/ttyS<n-1>. On Windows the ports are those in
HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, with SetupAPI's friendly names and hardware ids.

Then the names of the port mapping (the file VAKOR_PORTS names, else VakorDLL.ports beside
the library when it exists, else /etc/vakordll/ports on Linux), each with its URL (and
BAUD FRAME for a tcp:// line) and the line's options (reply=length, gap=MS; on a serial:
line also rs485=kernel|toggle and its settings), marked as network ports or mapped serial
ports: a mapped name opens what its line names, so no serial port lists it any more.
A name whose first line is malformed is listed as one whose every open fails (-1033); a
mapping that is there but cannot be read fails every open, and ports says so on stderr.
)",
         {},
         {{"check", ValueKind::Flag, "",
           "check the port mapping instead: each malformed line (its number,\n"
           "the name it blocks, why), each later line for a name already\n"
           "mapped; exit status 4 when there is one, or when the mapping\n"
           "cannot be read"},
          {"json", ValueKind::Flag, "", "a JSON array, one object per port, for scripts"},
          {"all", ValueKind::Flag, "",
           "also the placeholder UART slots that the serial8250 driver\n"
           "registers whether or not a UART is there"},
          {"com-dir", ValueKind::Text, "DIR", "the directory of links to list instead of $VAKOR_COM_DIR"},
          {"sysfs", ValueKind::Text, "DIR", "read sysfs from this root instead (Linux; for tests)"},
          {"dev", ValueKind::Text, "DIR", "read /dev from this root instead (Linux; for tests)"}},
         false,
         {kOk, kUsage,
          {kExitMapping, "with --check: the mapping has a faulty line or cannot be read (0: it is sound, "
                         "or there is none)"}},
         run_ports},
        {"scan",
         "find the port, baud rate and frame on which a device answers HEX",
         "vakor scan HEX [PORT...] [--baud LIST] [--frame LIST] [--timeout MS]",
         R"(
For a device whose port and line settings are unknown: sends HEX through the library's
pass-through on each PORT at each baud rate and frame, and prints each combination that
answers with a valid packet (one with a nonzero status counts: the device is there).
Each port is opened once; the settings change through the library's parameters (a reopen
would toggle DTR each time). Each try waits at least the wire time of a 255-byte reply
plus 100 ms. A progress line goes to stderr when it is a terminal.

Without PORT it takes every port 'vakor ports' names. It never touches the system
console, nor, on Linux, a port that another process holds open (/proc/*/fd), has locked
(/proc/locks) or that a UUCP lock file (LCK..NAME) names; each port left out is said on
stderr. Run as another user than root, processes of other users cannot be seen: scan
says so (the library's exclusive open still refuses a port held exclusively; on Windows
every open is exclusive).
)",
         {{"HEX", true}, {"PORT", false, true}},
         {{"baud", ValueKind::NumberList, "LIST",
           "rates to try, comma-separated (default 9600,19200,38400,57600,\n115200,4800,2400,1200)", 1,
           UINT32_MAX},
          {"frame", ValueKind::FrameList, "LIST", "frames to try, comma-separated (default 8N1,8E1,8O1,8N2)"},
          {"timeout", ValueKind::Number, "MS", "wait at least this long for each reply", 0, 65535},
          {"sysfs", ValueKind::Text, "DIR", "read sysfs from this root instead (Linux; for tests)"},
          {"dev", ValueKind::Text, "DIR", "read /dev from this root instead (Linux; for tests)"},
          {"lock-dir", ValueKind::Text, "DIR", "look for lock files there instead (Linux; for tests)"}},
         false,
         {{kExitOk, "a combination answered"},
          {kExitLibraryError, "none did"},
          kUsage,
          {kExitOpen, "no port to scan"},
          {kExitInterrupted, "interrupted"}},
         run_scan},
    };
    return table;
}

// Once, before the first library call: a VAKOR_TRACE that the library reads as "no trace".
void warn_about_trace_switch() {
    // The result is null when the variable is not set, and is handed on like that.
    const char* value = std::getenv("VAKOR_TRACE");
    if (const std::optional<std::string> problem = trace_switch_problem(value))
        std::fprintf(stderr, "vakor: warning: VAKOR_TRACE=%s gives no trace: %s\n", value, problem->c_str());
    // Has to come before the first library call, because receive_and_print later relies on the
    // trace to tell a count from an error number.
    start_reason_trace();  // where the library's reasons for failures are read
}

// Expects the arguments without the program name. Requests for help print to stdout and succeed; a
// usage error prints to stderr and gives kExitUsage, whether the parser or the command itself
// finds it.
int run(const std::vector<std::string>& argv) {
    const Parsed parsed = parse_command_line(argv, commands(), tool_help());
    switch (parsed.action) {
        case Parsed::Action::Help:
            std::fputs(parsed.help_text.c_str(), stdout);
            return kExitOk;
        case Parsed::Action::Version:
            warn_about_trace_switch();
            // Called directly with empty arguments, so this path gives the same output as the
            // version command.
            return run_version({});
        case Parsed::Action::UsageError:
            std::fprintf(stderr, "%s\n", parsed.message.c_str());
            return kExitUsage;
        case Parsed::Action::Run:
            break;
    }
    const std::string prefix = "vakor " + std::string(parsed.command->name);
    if (parsed.command->name != "ports") warn_about_trace_switch();  // ports calls no library function
    try {
        // A Port built by the command is destroyed before either handler below runs, so the line
        // is closed by the time the message of a usage error appears.
        return parsed.command->run(parsed.args);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prefix.c_str(), error.what(), prefix.c_str());
        return kExitUsage;
    } catch (const OpenFailed&) {
        // Prints nothing, because the Port constructor has already reported the cause.
        return kExitOpen;
    }
}

}  // namespace
}  // namespace vakor::cli

int main(int argc, char** argv) {
    // Skips the program name, so the first string is the command or an option.
    return vakor::cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
