// SPDX-License-Identifier: MIT
// vakor-sim: a device on a pseudo-terminal, for the library, the vakor tool and the tests.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sim/device.hpp"
#include "sim/line.hpp"
#include "sim/replies.hpp"
#include "sim/script.hpp"

namespace vakor::sim {
namespace {

// Printed by --help with script_help straight after it, which is why --script can say "below" and
// why the text ends with a blank line. The defaults quoted here are set elsewhere: COM1 and 9600
// in Options, 300 in default_long_length, 3 in ReplySpec::pause_after. A change to one of those
// needs the same change here.
const char* const usage_text =
    "usage: vakor-sim [OPTION]...\n"
    "A device on a pseudo-terminal, linked as DIR/NAME, for VakorDLL and the vakor tool.\n"
    "Once ready it prints where it listens and, as its last startup line on stdout,\n"
    "VAKOR_COM_DIR=DIR: set that in the environment of the program that opens NAME.\n"
    "By default it answers each valid request (start byte, length, check bytes right) with\n"
    "status 0 and the request's data echoed: 01 LL LL 10 00 <data> A B. Invalid requests\n"
    "are logged and not answered.\n"
    "\n"
    "Where:\n"
    "  --dir DIR           the directory of the link (made if missing; default: a new\n"
    "                      temporary directory, removed at the end)\n"
    "  --name NAME         the link's name (default COM1)\n"
    "  --ready-file FILE   once ready, write DIR (or WHERE) into FILE (made by rename, so\n"
    "                      it appears complete); removed at the end\n"
    "  --serve WHERE       make no pty: play the far end of an existing line instead, a\n"
    "                      terminal (e.g. /dev/ttyGS0, or the second adapter of a\n"
    "                      null-modem pair) or a socket that carries the line's bytes\n"
    "                      (unix:PATH, tcp:HOST:PORT); --dir and --name do not apply\n"
    "  --baud N            with --serve on a terminal: its rate (default 9600); its frame\n"
    "                      is --frame's\n"
    "Replies (for requests no script rule matches):\n"
    "  --status N          status byte N (0..255) instead of 0\n"
    "  --bad-check         wrong check byte B\n"
    "  --bad-length        length field one more than the bytes sent\n"
    "  --long              a reply of 300 bytes (data padded)\n"
    "  --pause MS          wait MS ms inside the reply, after its first 3 bytes\n"
    "  --pause-after K     ... after its first K bytes instead\n"
    "  --delay MS          wait MS ms before the reply\n"
    "  --silent            never answer\n"
    "  --script FILE       rules that choose the reply by the request's data (below)\n"
    "Line:\n"
    "  --pace              send at the line's rate: baud rate and stop bits as the program\n"
    "                      at the other end set them, data bits and parity from --frame\n"
    "  --frame FRAME       data bits, parity, stop bits, e.g. 8N1, 7E1, 8O2 (default 8N1;\n"
    "                      a pty keeps only the stop bits, so the stop bits in FRAME are\n"
    "                      checked but the line's own are used)\n"
    "  --only-baud N       answer only while the other end has set the line to N baud\n"
    "                      (as a real device does: at another rate it sees garbage)\n"
    "  --only-stop-bits S  answer only while the other end has set S stop bits (1 or 2;\n"
    "                      a pty keeps no data bits or parity, so those cannot be told)\n"
    "Running:\n"
    "  --log FILE          log every exchange there (default: stderr)\n"
    "  --count N           exit after N exchanges (answered or not)\n"
    "  --once              the same as --count 1\n"
    "  --help              this text\n"
    "\n"
    "It stops on SIGINT or SIGTERM (or after --count exchanges), removes its link (and\n"
    "the directories and ready file it made) and exits 0. Exit status 2: bad arguments or\n"
    "script; 1: the device could not be made.\n"
    "\n";

// Ends the process with status 2, the status for bad arguments. std::exit does not unwind the
// caller's locals, which suits its use during option parsing: run() has not yet made a directory,
// a log or a device. Code after a call may rely on the check having passed.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "vakor-sim: %s\n(vakor-sim --help lists the options)\n", message.c_str());
    std::exit(2);
}

// Base 0 lets strtoul choose the base from the prefix: 0x1F is 31 and 010 is octal, so 8, while a
// script line reads 010 as 10. A value out of range, trailing characters or an empty text end the
// program through usage_error.
std::uint32_t parse_uint(const char* option, const char* text, std::uint32_t max) {
    char* end = nullptr;
    // strtoul reports overflow through errno and does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 0);
    // The minus sign needs its own test because strtoul accepts it and returns the negated value
    // as an unsigned number.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > max)
        usage_error(std::string("--") + option + ": '" + text + "' is not a number from 0 to " +
                    std::to_string(max));
    return static_cast<std::uint32_t>(v);
}

// The parts of a --frame value. parity is false exactly when parity_letter is N; set_pace takes
// the flag and set_line takes the letter, so parse_frame fills in both.
struct Frame {
    int data_bits = 8;
    bool parity = false;
    char parity_letter = 'N';
    bool two_stop_bits = false;
};

// Splits the text by position: one digit, one letter, then the rest as stop bits. For example 7e2
// gives 7 data bits, parity true, letter E and two_stop_bits true. Anything that does not fit ends
// the program.
Frame parse_frame(const std::string& text) {
    // DATA PARITY STOP: 5..8, N E O M S, 1 1.5 2.
    Frame f;
    // substr throws when its start lies past the end, so a text shorter than two characters gets
    // an empty stop here and is turned down by the length test that follows.
    const std::string stop = text.size() >= 2 ? text.substr(2) : "";
    if (text.size() < 3 || text[0] < '5' || text[0] > '8' ||
        std::string("NEOMSneoms").find(text[1]) == std::string::npos ||
        (stop != "1" && stop != "1.5" && stop != "2"))
        usage_error("--frame: '" + text + "' is not a frame such as 8N1, 7E1 or 8N2");
    if (stop == "1.5" && text[0] != '5') usage_error("--frame: 1.5 stop bits go with 5 data bits only");
    f.data_bits = text[0] - '0';
    f.parity = text[1] != 'N' && text[1] != 'n';
    f.parity_letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    // 1.5 also sets the flag, since it can only tell one stop bit from more than one. The check
    // above has already limited 1.5 to frames of 5 data bits.
    f.two_stop_bits = stop != "1";
    return f;
}

// The moment comes from the monotonic clock, which has no time of day, so its age is subtracted
// from the present wall time: a moment 2 s old at 12:00:05 prints as 12:00:03. The part after the
// plus sign uses the monotonic clock alone, so setting the system clock does not disturb it.
std::string timestamp(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point start) {
    // Wall-clock time of day, then seconds since the start on the monotonic clock.
    const auto wall = std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - at);
    // Seconds and the six-digit fraction are both taken from this one count, so they cannot
    // disagree at a second's edge.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buf[64];
    const double since = std::chrono::duration<double>(at - start).count();
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06lld +%.6f", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(us % 1'000'000), since);
    return buf;
}

// The command line after checking. Zero in only_baud, only_stop_bits and count means no limit, so
// parse_options refuses an explicit 0 for each of them.
struct Options {
    // Without a value, run() makes a temporary directory, or none at all when serve is set.
    std::optional<std::string> dir;
    std::string name = "COM1";
    std::optional<std::string> ready_file;
    std::optional<std::string> script;
    std::optional<std::string> log;
    std::optional<std::string> serve;
    std::uint32_t baud = 9600;
    // The reply for valid requests that no script rule matches. It is built up option by option on
    // top of the ReplySpec defaults, a packet with status 0 and the data echoed.
    ReplySpec reply;
    bool pace = false;
    Frame frame;
    std::uint32_t only_baud = 0;  // 0: any rate
    int only_stop_bits = 0;       // 0: any
    std::size_t count = 0;        // 0: run until a signal
};

// Options are applied in the order given, so a repeated one overrides its earlier value. Bad input
// does not return to the caller: it ends the program through usage_error, and --help ends it with
// status 0.
Options parse_options(int argc, char** argv) {
    // The codes start above the range of a char so that none can equal ':' or '?', which
    // getopt_long returns for errors.
    enum : int {
        o_dir = 256,
        o_name,
        o_ready,
        o_status,
        o_bad_check,
        o_bad_length,
        o_long,
        o_pause,
        o_pause_after,
        o_delay,
        o_silent,
        o_script,
        o_pace,
        o_frame,
        o_only_baud,
        o_only_stop_bits,
        o_log,
        o_count,
        o_once,
        o_serve,
        o_baud,
        o_help,
    };
    // With a null flag pointer, getopt_long returns the last field of the entry, which the switch
    // below then handles. The all-zero entry marks the end of the table and must stay last.
    static const option longs[] = {
        {"dir", required_argument, nullptr, o_dir},
        {"name", required_argument, nullptr, o_name},
        {"ready-file", required_argument, nullptr, o_ready},
        {"status", required_argument, nullptr, o_status},
        {"bad-check", no_argument, nullptr, o_bad_check},
        {"bad-length", no_argument, nullptr, o_bad_length},
        {"long", no_argument, nullptr, o_long},
        {"pause", required_argument, nullptr, o_pause},
        {"pause-after", required_argument, nullptr, o_pause_after},
        {"delay", required_argument, nullptr, o_delay},
        {"silent", no_argument, nullptr, o_silent},
        {"script", required_argument, nullptr, o_script},
        {"pace", no_argument, nullptr, o_pace},
        {"frame", required_argument, nullptr, o_frame},
        {"only-baud", required_argument, nullptr, o_only_baud},
        {"only-stop-bits", required_argument, nullptr, o_only_stop_bits},
        {"log", required_argument, nullptr, o_log},
        {"count", required_argument, nullptr, o_count},
        {"once", no_argument, nullptr, o_once},
        {"serve", required_argument, nullptr, o_serve},
        {"baud", required_argument, nullptr, o_baud},
        {"help", no_argument, nullptr, o_help},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    // Turns off getopt's own messages, so that errors come out once, in the form usage_error gives
    // them.
    opterr = 0;
    for (;;) {
        // There are no short options. The leading colon makes a missing value come back as ':'
        // rather than '?', so the two errors can be told apart.
        const int c = ::getopt_long(argc, argv, ":", longs, nullptr);
        if (c == -1) break;
        // optind has already moved past a long option, so the element before it is the option
        // itself when its value is missing or it is unknown. Only those two error cases use the
        // name.
        const char* name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        switch (c) {
            case o_dir:
                o.dir = optarg;
                break;
            case o_name:
                // The name becomes a link inside the directory, so a slash would point to some
                // other directory.
                if (std::string(optarg).empty() || std::strchr(optarg, '/') != nullptr)
                    usage_error("--name: '" + std::string(optarg) + "' is not a file name");
                o.name = optarg;
                break;
            case o_ready:
                o.ready_file = optarg;
                break;
            case o_status:
                // The limit of 255 means the cast to one byte loses nothing.
                o.reply.status = static_cast<std::uint8_t>(parse_uint("status", optarg, 255));
                break;
            case o_bad_check:
                o.reply.bad_check = true;
                break;
            case o_bad_length:
                o.reply.bad_length = true;
                break;
            case o_long:
                o.reply.long_length = default_long_length;
                break;
            case o_pause:
                // 0 is accepted and means no pause, as in ReplySpec. The limit is one hour, the
                // same as for delay and for the script's times.
                o.reply.pause_ms = parse_uint("pause", optarg, 3'600'000);
                break;
            case o_pause_after:
                // Sets only the place of the pause; without --pause the length stays 0 and there
                // is no pause to place.
                o.reply.pause_after = parse_uint("pause-after", optarg, 65535);
                if (o.reply.pause_after == 0) usage_error("--pause-after: at least 1 byte");
                break;
            case o_delay:
                o.reply.delay_ms = parse_uint("delay", optarg, 3'600'000);
                break;
            case o_silent:
                o.reply.kind = ReplySpec::Kind::Silent;
                break;
            case o_script:
                o.script = optarg;
                break;
            case o_pace:
                o.pace = true;
                break;
            case o_frame:
                o.frame = parse_frame(optarg);
                break;
            case o_only_baud:
                o.only_baud = parse_uint("only-baud", optarg, UINT32_MAX);
                if (o.only_baud == 0) usage_error("--only-baud: at least 1");
                break;
            case o_only_stop_bits:
                // The limit of 2 and the refusal of 0 leave just 1 and 2, the values the responder
                // compares with.
                o.only_stop_bits = static_cast<int>(parse_uint("only-stop-bits", optarg, 2));
                if (o.only_stop_bits == 0) usage_error("--only-stop-bits: 1 or 2");
                break;
            case o_log:
                o.log = optarg;
                break;
            case o_count:
                o.count = parse_uint("count", optarg, 1'000'000'000);
                if (o.count == 0) usage_error("--count: at least 1");
                break;
            case o_once:
                // Shares its field with --count, so whichever of the two comes last decides.
                o.count = 1;
                break;
            case o_serve:
                if (std::string(optarg).empty()) usage_error("--serve: a terminal or socket is needed");
                o.serve = optarg;
                break;
            case o_baud:
                o.baud = parse_uint("baud", optarg, 0xFFFFFFFFu);
                if (o.baud == 0) usage_error("--baud: at least 1");
                break;
            case o_help:
                std::fputs(usage_text, stdout);
                std::fputs(script_help, stdout);
                std::exit(0);
            case ':':
                usage_error(std::string(name) + " needs a value");
            default:
                usage_error(std::string("unknown option ") + name);
        }
    }
    // getopt_long moves arguments that are not options to the end, so whatever remains from optind
    // on was not understood.
    if (optind < argc) usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    // Checked after the loop so that the order of the options does not matter. The name here must
    // equal the default in Options; if only one were changed, every --serve would be refused.
    if (o.serve && (o.dir || o.name != "COM1"))
        usage_error("--serve makes no link: --dir and --name do not apply");
    return o;
}

// Writes text into path through a temporary file and a rename, so that a reader sees it whole.
bool write_file_atomically(const std::string& path, const std::string& text) {
    // The temporary file sits beside the target because rename does not work across file systems.
    // The process id keeps two running simulators from writing to the same one.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    // fclose comes first so that the file is closed even after a failed write, and because
    // buffered text may only fail when it is flushed. The rename is reached only when both write
    // and close succeeded, so a partial file does not replace the target.
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// Returns the exit status: 2 for a script or log that cannot be opened or read, 1 when setting up
// fails, 0 after a signal or the requested number of exchanges. Inputs are checked before anything
// is created, and the teardown at the end undoes the setup in reverse.
int run(int argc, char** argv) {
    const Options opt = parse_options(argc, argv);

    Script script;
    if (opt.script) {
        try {
            script = load_script(*opt.script);
        } catch (const ScriptError& e) {
            std::fprintf(stderr, "vakor-sim: %s\n", e.what());
            return 2;
        }
    }

    std::FILE* log = stderr;
    if (opt.log) {
        log = std::fopen(opt.log->c_str(), "w");
        if (log == nullptr) {
            std::fprintf(stderr, "vakor-sim: cannot write the log %s: %s\n", opt.log->c_str(),
                         std::strerror(errno));
            return 2;
        }
    }

    // Signals are taken from a signalfd: blocked here, before the device thread starts, so
    // that every thread leaves them to it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int sig_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    // Lets the exchange callback wake the poll loop below. The eventfd keeps its count until read,
    // so a wake-up written before poll begins is not lost.
    const int done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sig_fd < 0 || done_fd < 0) {
        std::fprintf(stderr, "vakor-sim: %s\n", std::strerror(errno));
        return 1;
    }

    // The directory: the one given (made if missing), or a new temporary one; none when
    // serving a far end.
    std::string dir;
    // Only a directory created here is removed at the end; one that already existed is left in
    // place.
    bool made_dir = false;
    if (opt.dir) {  // never with --serve (parse_options refuses it)
        dir = *opt.dir;
        if (::mkdir(dir.c_str(), 0755) == 0)
            made_dir = true;
        else if (errno != EEXIST) {
            std::fprintf(stderr, "vakor-sim: cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
            return 1;
        }
    } else if (!opt.serve) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vakor-sim.XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer, and pattern holds the real name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "vakor-sim: cannot make a temporary directory: %s\n", std::strerror(errno));
            return 1;
        }
        dir = pattern;
        made_dir = true;
    }
    std::error_code ec;
    // The path is handed to another program, whose working directory may differ, so it must be
    // absolute. From /work, ./a/../com/ becomes /work/com/ here, and the next line drops the last
    // slash but keeps a lone / whole.
    if (!opt.serve) dir = std::filesystem::absolute(dir, ec).lexically_normal().string();
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();

    int status = 0;
    {
        // Optional, so that it can be built inside the try in either of two ways and destroyed at
        // a chosen point below.
        std::optional<Device> device;
        try {
            if (opt.serve) {
                device.emplace(FarEnd{*opt.serve, true});  // served once the responder is set
                if (!device->set_line(opt.baud, opt.frame.data_bits, opt.frame.parity_letter,
                                      opt.frame.two_stop_bits))
                    throw std::runtime_error("cannot set " + *opt.serve + " to " + std::to_string(opt.baud) +
                                             " baud: " + std::strerror(errno));
            } else {
                device.emplace(dir, opt.name);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vakor-sim: %s\n", e.what());
            if (made_dir) ::rmdir(dir.c_str());
            return 1;
        }
        device->set_pace(opt.pace, opt.frame.data_bits, opt.frame.parity);

        const auto start = std::chrono::steady_clock::now();
        // Keeps the three lines of one exchange together and apart from the lines the main loop
        // writes. It also guards exchanges.
        std::mutex log_mutex;
        // Set by the responder, then printed and cleared by the exchange callback, so it depends
        // on the responder running first for the same exchange.
        std::string mode;  // what the responder chose, for the exchange's log line
        std::size_t exchanges = 0;

        // An empty chunk list means no answer. The checks run from the cheapest up: a valid
        // packet, then the line settings, then the choice of a reply.
        device->set_responder([&](const Bytes& packet) {
            const Request request = parse_request(packet);
            if (!request.valid) {
                mode = "ignored: " + request.problem;
                return std::vector<Chunk>{};
            }
            // The rate and stop bits the other end set, read as the request completes: a
            // device at another setting would have received garbage.
            if (opt.only_baud != 0 || opt.only_stop_bits != 0) {
                const LineRate line = read_line_rate(device->master_fd());
                const int stop_bits = line.two_stop_bits ? 2 : 1;
                // Each limit counts only when it is set. With --only-baud 19200 and a line at 9600
                // with one stop bit, the request is ignored and logged as "the line is at 9600
                // baud, 1 stop bit".
                if ((opt.only_baud != 0 && line.baud != opt.only_baud) ||
                    (opt.only_stop_bits != 0 && stop_bits != opt.only_stop_bits)) {
                    mode = "ignored: the line is at " + std::to_string(line.baud) + " baud, " +
                           std::to_string(stop_bits) + " stop bit" + (stop_bits == 2 ? "s" : "");
                    return std::vector<Chunk>{};
                }
            }
            const ScriptLine* rule = script.find(request.data);
            // Refers to the rule or the option in place without copying; script and opt both
            // outlive the device that calls this.
            const ReplySpec& plan = rule != nullptr ? rule->reply : opt.reply;
            mode =
                (rule != nullptr ? "script line " + std::to_string(rule->line_no) : std::string("default")) +
                ": " + describe(plan);
            return build_reply(plan, request);
        });
        // Counts exchanges from 1 and writes three lines for each under the same number: the
        // request with its own time, then the reply and the mode with the time of logging.
        device->set_on_exchange([&](const Exchange& e) {
            std::lock_guard lock(log_mutex);
            ++exchanges;
            std::fprintf(log, "%s #%zu request (%zu) %s\n", timestamp(e.at, start).c_str(), exchanges,
                         e.request.size(), to_hex(e.request).c_str());
            const auto now = std::chrono::steady_clock::now();
            std::fprintf(log, "%s #%zu reply (%zu) %s\n", timestamp(now, start).c_str(), exchanges,
                         e.reply.size(), e.reply.empty() ? "-" : to_hex(e.reply).c_str());
            std::fprintf(log, "%s #%zu mode %s\n", timestamp(now, start).c_str(), exchanges, mode.c_str());
            std::fflush(log);
            mode.clear();
            // Uses >= because further exchanges may still arrive between the wake-up and the end
            // of the device.
            if (opt.count != 0 && exchanges >= opt.count) {
                const std::uint64_t one = 1;
                // An eventfd takes exactly an 8-byte integer, hence the type of one.
                [[maybe_unused]] const ssize_t w = ::write(done_fd, &one, sizeof one);
            }
        });

        // Comes after the pace and both callbacks are set, so that the first request already finds
        // them in place.
        device->start_serving();

        // The ready file comes before the ready line, so that whoever sees one finds the other.
        bool wrote_ready = false;
        if (opt.ready_file) {
            wrote_ready = write_file_atomically(*opt.ready_file, (opt.serve ? *opt.serve : dir) + "\n");
            if (!wrote_ready) {
                std::fprintf(stderr, "vakor-sim: cannot write %s: %s\n", opt.ready_file->c_str(),
                             std::strerror(errno));
                // A nonzero status skips the ready lines and the wait loop but still goes through
                // the teardown, so the link and the directory are removed.
                status = 1;
            }
        }
        if (status == 0 && opt.serve) {
            std::printf("vakor-sim: serving %s; stop with Ctrl-C\n", opt.serve->c_str());
            std::fflush(stdout);
        } else if (status == 0) {
            std::printf("vakor-sim: listening on %s, linked as %s\n", device->slave_path().c_str(),
                        device->link_path().c_str());
            std::printf("vakor-sim: open %s with VAKOR_COM_DIR set as below; stop with Ctrl-C\n",
                        opt.name.c_str());
            std::printf("VAKOR_COM_DIR=%s\n", dir.c_str());
            // Stdout is buffered in blocks when it goes to a pipe, so without the flush a program
            // waiting for the VAKOR_COM_DIR line would not see it.
            std::fflush(stdout);
        }
        {
            std::lock_guard lock(log_mutex);
            std::fprintf(log, "%s listening on %s as %s%s%s\n", timestamp(start, start).c_str(),
                         device->slave_path().c_str(),
                         opt.serve ? "the far end" : device->link_path().c_str(), opt.pace ? ", paced" : "",
                         opt.script ? (", script " + *opt.script).c_str() : "");
            std::fflush(log);
        }

        while (status == 0) {
            pollfd fds[2] = {{sig_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                // An interrupted poll is no failure, so the wait simply starts again.
                if (errno == EINTR) continue;
                status = 1;
                break;
            }
            // Looked at before the count, so a signal wins when both are ready and stops the
            // program without the wait for delivery.
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo si{};
                [[maybe_unused]] const ssize_t r = ::read(sig_fd, &si, sizeof si);
                std::lock_guard lock(log_mutex);
                std::fprintf(log, "%s stopping on %s\n",
                             timestamp(std::chrono::steady_clock::now(), start).c_str(),
                             strsignal(static_cast<int>(si.ssi_signo)));
                std::fflush(log);
                break;
            }
            if (fds[1].revents & POLLIN) {
                // Let the caller take the last reply and see the quiet gap after it before
                // the line goes away under its read.
                device->wait_delivered(std::chrono::seconds(2));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                // Taken only after the waits, so that the exchange callback can still log during
                // them. Leaving this block releases it before the device is stopped, so a callback
                // waiting for the lock can finish.
                std::lock_guard lock(log_mutex);
                std::fprintf(log, "%s stopping after %zu exchanges\n",
                             timestamp(std::chrono::steady_clock::now(), start).c_str(), exchanges);
                std::fflush(log);
                break;
            }
        }
        // Must stay explicit: the callbacks use start, log_mutex, mode and exchanges by reference,
        // and these are declared after device, so they would otherwise be destroyed before it.
        device.reset();  // stops the device thread and removes the link
        if (wrote_ready) std::remove(opt.ready_file->c_str());
    }
    // rmdir removes only an empty directory, so the link must be gone first, and so must the ready
    // file, which may lie in it.
    if (made_dir) ::rmdir(dir.c_str());
    // Closed after the device has stopped, because the exchange callback writes to it.
    if (log != stderr) std::fclose(log);
    return status;
}

}  // namespace
}  // namespace vakor::sim

int main(int argc, char** argv) {
    return vakor::sim::run(argc, argv);
}
