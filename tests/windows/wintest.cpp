// SPDX-License-Identifier: MIT
// The Windows test program: loads VakorDLL.dll as a Windows application does, resolves its
// eight functions by name and by ordinal, and drives them against vakor-sim devices on
// the COM ports named on the command line.
//
//   vakor_wintest.exe PORT HIGH TOP MISSING
//     PORT     a simulated device that answers by the request's selector byte (see
//              wintest.script): "COM3"
//     HIGH     a second simulated device with a number of 10 and above: "COM12"
//     TOP      a third simulated device at the highest mapped number: "COM255"
//     MISSING  a port mapped to a device that does not exist: "COM8"
//
// The program switches the library's call trace on (VAKOR_TRACE, a file beside it) before its
// first call, and checks the file at the end.
//
//   vakor_wintest.exe --net RFC RAW BAD REFUSED RESET LOST REPLY L400 L G150 G20 NONE
//     names the port mapping beside the DLL (VakorDLL.ports) leads to network servers, for
//     the network cases alone (wine_net.py sets them up): RFC through ser2net's RFC 2217
//     accepter, RAW through its raw TCP accepter (9600 8N1), BAD a malformed line, REFUSED
//     a port nothing listens on, RESET a server that resets the connection mid-reply, LOST
//     through a ser2net that wine_net.py stops, resumes, restarts and ends on cue (the
//     program writes cue-N.wait in its directory and waits for cue-N.go), REPLY the raw TCP
//     accepter again on a line with reply=length gap=400; L400 L G150 G20 NONE an RFC 2217
//     accepter whose device answers by wintest.script, on lines with reply=length gap=400,
//     reply=length, gap=150, gap=20 and no options (the table of reply ends)
//   vakor_wintest.exe --serial MAPPED TARGET SELF BAD
//     the port mapping beside the DLL leads MAPPED to the serial port TARGET (`COM3
//     serial:COM7`), a vakor-sim device that wine_serial.py ends and starts again on cue;
//     SELF is mapped to itself (`COM5 serial:COM5`, a port with no device), BAD is a
//     malformed serial line
//   vakor_wintest.exe --unreadable NAME...
//     VAKOR_PORTS names a file that is missing: every open of every NAME fails with -1033
//
// Each case prints "ok" or "FAIL" with what it saw; the last line is "N passed, M failed".
// Where Wine behaves differently from Windows, the case checks Wine's behaviour when it
// runs under Wine and says so, with the Windows expectation beside it.
#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VakorDLL.h"

namespace {

// The eight exports, declared here as a Windows caller declares them.
using OpenFn = std::int32_t(WINAPI*)(const char*, std::uint32_t, std::uint8_t, std::uint8_t, std::uint8_t);
using CloseFn = std::int32_t(WINAPI*)(std::int32_t);
using GetParaFn = std::int32_t(WINAPI*)(std::int32_t, const char*, char*);
using SetParaFn = std::int32_t(WINAPI*)(std::int32_t, const char*, const char*);
using TransmitFn = std::int32_t(WINAPI*)(std::int32_t, const std::uint8_t*, std::uint32_t);
using ReceiveFn = std::int32_t(WINAPI*)(std::int32_t, std::uint8_t*, std::uint32_t);
using PassThroughFn = std::int32_t(WINAPI*)(std::int32_t, std::int32_t*, const char*, std::uint8_t*);
using VersionFn = void(WINAPI*)(char*);

struct Api {
    CloseFn close = nullptr;
    VersionFn version = nullptr;
    GetParaFn get = nullptr;
    OpenFn open = nullptr;
    PassThroughFn pass = nullptr;
    ReceiveFn receive = nullptr;
    SetParaFn set = nullptr;
    TransmitFn transmit = nullptr;
};

Api api;
HMODULE module = nullptr;
bool under_wine = false;
int passed = 0;
int failed = 0;

// Closes a port 150 ms after it starts, on a thread of its own.
struct Closer {
    std::int32_t handle;
    std::int32_t result;
};

DWORD WINAPI close_later(void* arg) {
    auto* closer = static_cast<Closer*>(arg);
    Sleep(150);
    closer->result = api.close(closer->handle);
    return 0;
}

// One case: collects failures, reports once at the end of its scope.
class Case {
public:
    explicit Case(const char* name) : name_(name) {}
    ~Case() {
        if (failures_.empty()) {
            ++passed;
            std::printf("ok   %s%s\n", name_.c_str(), notes_.c_str());
        } else {
            ++failed;
            std::printf("FAIL %s%s\n", name_.c_str(), failures_.c_str());
        }
        std::fflush(stdout);
    }
    Case(const Case&) = delete;
    Case& operator=(const Case&) = delete;

    bool check(bool condition, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        if (condition) return true;
        va_list args;
        va_start(args, format);
        failures_ += "\n       ";
        append_formatted(failures_, format, args);
        va_end(args);
        return false;
    }
    bool equal(long long got, long long want, const char* what) {
        return check(got == want, "%s: got %lld, want %lld", what, got, want);
    }
    bool equal_text(const char* got, const char* want, const char* what) {
        return check(std::strcmp(got, want) == 0, "%s: got \"%s\", want \"%s\"", what, got, want);
    }
    // A result where Wine differs from Windows: Wine's value is checked under Wine, the
    // Windows value everywhere else, and the difference is noted beside the case.
    bool platform(long long got, long long on_windows, long long on_wine, const char* what) {
        if (!under_wine) return equal(got, on_windows, what);
        note("%s is %lld: known Wine difference, Windows gives %lld", what, on_wine, on_windows);
        return equal(got, on_wine, what);
    }
    bool platform_text(const char* got, const char* on_windows, const char* on_wine, const char* what) {
        if (!under_wine) return equal_text(got, on_windows, what);
        note("%s is \"%s\": known Wine difference, Windows gives \"%s\"", what, on_wine, on_windows);
        return equal_text(got, on_wine, what);
    }
    void note(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        notes_ += "\n       (";
        append_formatted(notes_, format, args);
        va_end(args);
        notes_ += ")";
    }
    static void append_formatted(std::string& out, const char* format, va_list args) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        out += text;
    }

private:
    std::string name_;
    std::string failures_;
    std::string notes_;
};

double now_ms() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

using Bytes = std::vector<std::uint8_t>;

// A device packet: 0x01, the 16-bit little-endian total length, the body, check bytes A and B.
Bytes packet(const Bytes& body) {
    Bytes p(3 + body.size());
    p[0] = 0x01;
    std::copy(body.begin(), body.end(), p.begin() + 3);
    const std::size_t total = p.size() + 2;
    p[1] = static_cast<std::uint8_t>(total & 0xFF);
    p[2] = static_cast<std::uint8_t>(total >> 8);
    std::uint8_t a = 0;
    for (std::uint8_t b : p) a ^= b;
    p.push_back(a);
    p.push_back(static_cast<std::uint8_t>(a ^ 0xFF));
    return p;
}

Bytes request(const Bytes& data) {
    Bytes body(1 + data.size(), 0x10);
    std::copy(data.begin(), data.end(), body.begin() + 1);
    return packet(body);
}

// The device's answer to a request with these data: status 0 and the data echoed.
Bytes echo_reply(const Bytes& data) {
    Bytes body(2 + data.size(), 0x00);
    body[0] = 0x10;
    std::copy(data.begin(), data.end(), body.begin() + 2);
    return packet(body);
}

std::string hex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    char two[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        text += two;
    }
    return text;
}

// Whether the simulated device on `port` was late with its reply to this request: its log
// (VAKOR_WINTEST_SIM_LOGS, the harness's directory of device logs, and VAKOR_WINTEST_ARCH)
// times each request and the end of its reply, and the span holds every pause the device
// made. A reply asked to pause 25 ms that took longer than 40 ms in all may have paused
// beyond the 50 ms interval, so a receive it split proves nothing. False when the log does
// not tell (no log, or the exchange not in it within a second).
bool device_was_late(const char* port, const Bytes& req, double* took_ms) {
    const char* logs = std::getenv("VAKOR_WINTEST_SIM_LOGS");
    const char* arch = std::getenv("VAKOR_WINTEST_ARCH");
    if (logs == nullptr || arch == nullptr) return false;
    const std::string path = std::string("Z:") + logs + "/sim-" + port + "-" + arch + ".log";
    std::string spaced;
    for (std::uint8_t b : req) {
        char three[4];
        std::snprintf(three, sizeof three, " %02X", b);
        spaced += three;
    }
    const std::string request_tail = " request (" + std::to_string(req.size()) + ")" + spaced;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            double request_at = -1, reply_at = -1;
            unsigned long number = 0;
            char line[2048];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                std::string text(line);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
                double at = 0;
                unsigned long n = 0;
                char kind[16] = {};
                if (std::sscanf(text.c_str(), "%*s +%lf #%lu %15s", &at, &n, kind) != 3) continue;
                if (text.size() >= request_tail.size() &&
                    text.compare(text.size() - request_tail.size(), request_tail.size(), request_tail) == 0) {
                    request_at = at, number = n, reply_at = -1;
                } else if (request_at >= 0 && n == number && std::strcmp(kind, "reply") == 0) {
                    reply_at = at;
                }
            }
            std::fclose(f);
            if (reply_at >= 0) {
                *took_ms = (reply_at - request_at) * 1000.0;
                return *took_ms > 40.0;
            }
        }
        Sleep(50);
    }
    return false;
}

// How many trials a case runs at most when the device was late.
constexpr int kLateTrials = 5;

// Selector bytes: the first data byte of a request chooses the device's reply (the rules of
// wintest.script, the simulator's script).
constexpr std::uint8_t kEcho = 0x00;         // status 0, data echoed
constexpr std::uint8_t kStatus5 = 0xA1;      // status 05, valid packet
constexpr std::uint8_t kBadCheck = 0xA2;     // check byte B wrong
constexpr std::uint8_t kPause25 = 0xA3;      // echo, with a 25 ms pause after its first 4 bytes
constexpr std::uint8_t kPause80 = 0xA4;      // echo, with an 80 ms pause after its first 4 bytes
constexpr std::uint8_t kSilent = 0xA5;       // no reply at all
constexpr std::uint8_t kLong = 0xA6;         // a valid reply of 300 bytes
constexpr std::uint8_t kLengthField = 0xA7;  // length field one more than the bytes sent
// 0xEE: the device answers with its port's number as the reply's data.

struct Port {
    std::int32_t handle;
    explicit Port(const char* name, std::uint32_t baud = 9600, std::uint8_t parity = 0, std::uint8_t stop = 0,
                  std::uint8_t bits = 8)
        : handle(api.open(name, baud, parity, stop, bits)) {}
    ~Port() {
        if (handle > 0) api.close(handle);
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    bool open() const { return handle > 0; }
};

// ---------------------------------------------------------------------------------------------
// The module.

const char* const kNames[8] = {"Vakor_CloseSerialPort",   "Vakor_GetDllVersion",  "Vakor_GetSerialPortPara",
                               "Vakor_OpenSerialPort",    "Vakor_PassThroughCmd", "Vakor_Receive",
                               "Vakor_SetSerialPortPara", "Vakor_Transmit"};

// GetProcAddress gives every export the same type; the cast through void(*)() says that the
// real type is the caller's business.
template <class F>
F as(FARPROC p) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

bool load_module() {
    Case c("module loads and its eight functions resolve by name and by ordinal 1..8 alike");
    module = LoadLibraryA("VakorDLL.dll");
    if (!c.check(module != nullptr, "LoadLibraryA failed with %lu", GetLastError())) return false;
    FARPROC by_name[8];
    for (int i = 0; i < 8; ++i) {
        by_name[i] = GetProcAddress(module, kNames[i]);
        FARPROC by_ordinal = GetProcAddress(module, MAKEINTRESOURCEA(i + 1));
        c.check(by_name[i] != nullptr, "%s not found by name", kNames[i]);
        c.check(by_name[i] == by_ordinal, "ordinal %d is not %s", i + 1, kNames[i]);
    }
    c.check(GetProcAddress(module, MAKEINTRESOURCEA(9)) == nullptr, "ordinal 9 exists");
    c.check(GetProcAddress(module, "Vakor_Transmit@12") == nullptr, "a decorated name is exported");
    c.check(GetProcAddress(module, "_Vakor_Transmit@12") == nullptr, "a decorated name is exported");
    api.close = as<CloseFn>(by_name[0]);
    api.version = as<VersionFn>(by_name[1]);
    api.get = as<GetParaFn>(by_name[2]);
    api.open = as<OpenFn>(by_name[3]);
    api.pass = as<PassThroughFn>(by_name[4]);
    api.receive = as<ReceiveFn>(by_name[5]);
    api.set = as<SetParaFn>(by_name[6]);
    api.transmit = as<TransmitFn>(by_name[7]);
    for (FARPROC p : by_name)
        if (p == nullptr) return false;
    return true;
}

void test_version() {
    {
        Case c("version text is VakorDll 1.0.0 in 15 bytes, nothing beyond them written");
        char buffer[32];
        std::memset(buffer, 0x5A, sizeof buffer);
        api.version(buffer);
        c.check(std::memcmp(buffer, "VakorDll 1.0.0", 15) == 0, "got \"%.15s\"", buffer);
        for (std::size_t i = 15; i < sizeof buffer; ++i)
            c.check(buffer[i] == 0x5A, "byte %u written", static_cast<unsigned>(i));
        api.version(nullptr);  // a missing buffer: nothing happens, and the call returns
    }
    {
        Case c("module carries version information 1.0.0");
        char path[MAX_PATH];
        GetModuleFileNameA(module, path, MAX_PATH);
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
        if (!c.check(size > 0, "no version information (error %lu)", GetLastError())) return;
        std::vector<char> info(size);
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        if (!c.check(GetFileVersionInfoA(path, 0, size, info.data()) != 0, "GetFileVersionInfoA failed"))
            return;
        if (!c.check(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) && fixed,
                     "no fixed file information"))
            return;
        c.equal(fixed->dwFileVersionMS, 0x00010000, "file version major.minor");
        c.equal(fixed->dwFileVersionLS, 0, "file version build.revision");
        c.equal(fixed->dwFileType, VFT_DLL, "file type");
        char* text = nullptr;
        if (c.check(VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\FileVersion",
                                   reinterpret_cast<void**>(&text), &length) &&
                        text,
                    "no FileVersion text"))
            c.equal_text(text, "1.0.0", "FileVersion");
    }
}

// ---------------------------------------------------------------------------------------------
// Names, opening and closing.

void test_names(const char* port, const char* missing) {
    struct NameCase {
        std::string name;
        std::int32_t on_windows;
        std::int32_t on_wine;
        const char* why;
    };
    const std::string p = port;
    const std::string number = p.substr(3);
    const std::vector<NameCase> cases = {
        {"COM0", VAKOR_E_PORT_NAME, VAKOR_E_PORT_NAME, "number 0"},
        {"COM257", VAKOR_E_PORT_NAME, VAKOR_E_PORT_NAME, "number 257"},
        {"com" + number, VAKOR_E_PORT_NAME, VAKOR_E_PORT_NAME, "lower-case prefix"},
        {"COM-3", VAKOR_E_PORT_NAME, VAKOR_E_PORT_NAME, "negative number"},
        {"COM", VAKOR_E_PORT_NAME, VAKOR_E_PORT_NAME, "no number"},
        {"\\\\.\\" + p, VAKOR_E_PORT_NAME, VAKOR_E_PORT_NAME, "device path given by the caller"},
        {p + "x", VAKOR_E_PORT_UNAVAILABLE, VAKOR_E_PORT_UNAVAILABLE, "passes the check, no such device"},
        {"COM " + number, VAKOR_E_PORT_UNAVAILABLE, VAKOR_E_PORT_UNAVAILABLE, "white space, no such device"},
        {p + "\\x", VAKOR_E_PORT_UNAVAILABLE, VAKOR_E_PORT_UNAVAILABLE, "backslash never reaches the system"},
        {p + "/..", VAKOR_E_PORT_UNAVAILABLE, VAKOR_E_PORT_UNAVAILABLE, "slash never reaches the system"},
        {p + std::string(300, 'x'), VAKOR_E_PORT_UNAVAILABLE, VAKOR_E_PORT_UNAVAILABLE,
         "too long for the device path"},
        // A mapped port whose device is missing: Wine opens a dummy device whose
        // GetCommState fails with error 1; Windows reports the port missing.
        {missing, VAKOR_E_PORT_UNAVAILABLE, 1, "mapped port without a device"},
    };
    Case c("port names that the check refuses (-1053) or the system does not find (-1033)");
    for (const NameCase& n : cases) {
        const std::int32_t got = api.open(n.name.c_str(), 9600, 0, 0, 8);
        if (got > 0 && got != n.on_windows && got != n.on_wine) api.close(got);  // opened by mistake
        char what[128];
        std::snprintf(what, sizeof what, "\"%.40s\" (%s)", n.name.c_str(), n.why);
        if (n.on_windows == n.on_wine)
            c.equal(got, n.on_windows, what);
        else
            c.platform(got, n.on_windows, n.on_wine, what);
    }
    c.equal(api.open(nullptr, 9600, 0, 0, 8), VAKOR_E_PORT_NAME, "missing name");
}

void test_open_close(const char* port) {
    {
        Case c("open gives a handle with the read timing set, close gives 0, a second close -1020");
        const std::int32_t handle = api.open(port, 9600, 0, 0, 8);
        if (!c.check(handle > 0, "open %s gave %d", port, handle)) return;
        const HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle));
        COMMTIMEOUTS t{};
        if (c.check(GetCommTimeouts(h, &t) != 0, "GetCommTimeouts failed")) {
            c.equal(t.ReadIntervalTimeout, 50, "ReadIntervalTimeout");
            c.equal(t.ReadTotalTimeoutMultiplier, 0, "ReadTotalTimeoutMultiplier");
            c.equal(t.ReadTotalTimeoutConstant, 0, "ReadTotalTimeoutConstant");
            c.equal(t.WriteTotalTimeoutMultiplier, 0, "WriteTotalTimeoutMultiplier");
            c.equal(t.WriteTotalTimeoutConstant, 0, "WriteTotalTimeoutConstant");
        }
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (c.check(GetCommState(h, &dcb) != 0, "GetCommState failed"))
            c.equal(dcb.BaudRate, 9600, "BaudRate");
        c.equal(api.close(handle), 0, "close");
        c.equal(api.close(handle), VAKOR_E_INVALID_HANDLE, "second close");
    }
    {
        Case c("a name with one trailing colon opens the port");
        const std::string name = std::string(port) + ":";
        Port p(name.c_str());
        c.check(p.open(), "open \"%s\" gave %d", name.c_str(), p.handle);
    }
    {
        Case c("a second open of an open port");
        Port first(port);
        if (!c.check(first.open(), "first open gave %d", first.handle)) return;
        Port second(port);
        // Windows opens a COM port exclusively; Wine lets the second open through.
        c.platform(second.open() ? 1 : second.handle, VAKOR_E_PORT_UNAVAILABLE, 1, "second open (1: opened)");
    }
    {
        Case c("line settings the system refuses fail the open, and the port opens again at once");
        struct Refused {
            std::uint8_t parity, stop, bits;
            const char* what;
        };
        for (const Refused& r : {Refused{7, 0, 8, "parity code 7"}, Refused{0, 0, 9, "9 data bits"}}) {
            Port p(port, 9600, r.parity, r.stop, r.bits);
            // Windows refuses the DCB with ERROR_INVALID_PARAMETER; Wine with error 50.
            c.platform(p.handle, VAKOR_E_INVALID_PARAMETER, 50, r.what);
            Port again(port);
            c.check(again.open(), "open after %s gave %d", r.what, again.handle);
        }
    }
    {
        Case c("the caller's line settings are applied at the open");
        Port p(port, 19200, 2, 2, 7);
        if (!c.check(p.open(), "open gave %d", p.handle)) return;
        char value[VAKOR_PARA_SIZE] = {};
        c.equal(api.get(p.handle, "Baud", value), 0, "get Baud");
        c.equal_text(value, "19200", "Baud");
        c.equal(api.get(p.handle, "Frame", value), 0, "get Frame");
        // A pseudo-terminal behind Wine keeps the stop bits but reads back 8 bits, no parity.
        c.platform_text(value, "7E2", "8N2", "Frame");
    }
}

// ---------------------------------------------------------------------------------------------
// Named parameters.

void test_parameters(const char* port) {
    Port p(port);
    {
        Case c("Timeout starts at 2500 and keeps its low 16 bits");
        if (!c.check(p.open(), "open gave %d", p.handle)) return;
        char value[VAKOR_PARA_SIZE] = {};
        c.equal(api.get(p.handle, "Timeout", value), 0, "get");
        c.equal_text(value, "2500", "initial Timeout");
        const struct {
            const char* set;
            const char* reads;
        } cases[] = {{"-1", "65535"}, {"65537", "1"}, {"abc", "0"}, {"2500", "2500"}};
        for (const auto& t : cases) {
            c.equal(api.set(p.handle, "Timeout", t.set), 0, t.set);
            api.get(p.handle, "Timeout", value);
            c.equal_text(value, t.reads, t.set);
        }
    }
    {
        Case c("Baud and Frame read back what was set; malformed values change nothing");
        char value[VAKOR_PARA_SIZE] = {};
        c.equal(api.set(p.handle, "Baud", "57600"), 0, "set Baud 57600");
        api.get(p.handle, "Baud", value);
        c.equal_text(value, "57600", "Baud");
        c.equal(api.set(p.handle, "Frame", "8n2"), 0, "set Frame 8n2");
        api.get(p.handle, "Frame", value);
        c.equal_text(value, "8N2", "Frame after 8n2");
        c.equal(api.set(p.handle, "Frame", "8N1.5"), 0, "set Frame 8N1.5");
        api.get(p.handle, "Frame", value);
        c.equal_text(value, "8N1", "Frame after 8N1.5");
        for (const char* bad : {"8X1", "8N3", "10N1", "8N"}) {
            c.equal(api.set(p.handle, "Frame", bad), VAKOR_E_PARAMETER, bad);
            api.get(p.handle, "Frame", value);
            c.equal_text(value, "8N1", bad);
        }
        c.equal(api.set(p.handle, "Frame", "7E1"), 0, "set Frame 7E1");
        api.get(p.handle, "Frame", value);
        c.platform_text(value, "7E1", "8N1", "Frame after 7E1");
        api.get(p.handle, "Baud", value);
        c.equal_text(value, "57600", "Baud after the Frame changes");
    }
    {
        Case c("unknown names give -1050, missing pointers -1002, a closed handle -1020");
        char value[VAKOR_PARA_SIZE] = {};
        c.equal(api.get(p.handle, "baud", value), VAKOR_E_PARAMETER, "get baud");
        c.equal(api.set(p.handle, "Parity", "E"), VAKOR_E_PARAMETER, "set Parity");
        c.equal(api.get(p.handle, nullptr, value), VAKOR_E_ARGUMENT, "get without a name");
        c.equal(api.get(p.handle, "Baud", nullptr), VAKOR_E_ARGUMENT, "get without a buffer");
        c.equal(api.set(p.handle, "Baud", nullptr), VAKOR_E_ARGUMENT, "set without a value");
        const std::int32_t closed = api.open(port, 9600, 0, 0, 8);
        api.close(closed);
        c.equal(api.get(closed, "Timeout", value), VAKOR_E_INVALID_HANDLE, "get on a closed handle");
        c.equal(api.set(closed, "Baud", "9600"), VAKOR_E_INVALID_HANDLE, "set on a closed handle");
    }
}

// ---------------------------------------------------------------------------------------------
// Transmit and receive.

// Sends a request with these data and returns what one receive of `capacity` bytes gets.
std::int32_t exchange(std::int32_t port, const Bytes& data, std::uint8_t* buffer, std::uint32_t capacity,
                      double* elapsed_ms = nullptr) {
    const Bytes req = request(data);
    const std::int32_t sent = api.transmit(port, req.data(), static_cast<std::uint32_t>(req.size()));
    if (sent != static_cast<std::int32_t>(req.size())) return -99999;
    const double start = now_ms();
    const std::int32_t got = api.receive(port, buffer, capacity);
    if (elapsed_ms != nullptr) *elapsed_ms = now_ms() - start;
    return got;
}

// Under Wine an overlapped write always completes at once, so a transmit's wait for a pending
// write runs only on Windows; every case below holds for either path.
void test_transfers(const char* port) {
    Port p(port);
    {
        Case c("transmit and receive arguments");
        if (!c.check(p.open(), "open gave %d", p.handle)) return;
        std::uint8_t buffer[8] = {};
        c.equal(api.transmit(p.handle, nullptr, 4), VAKOR_E_SEND, "transmit without data");
        c.equal(api.transmit(p.handle, buffer, 0xFFFFFFFFu), VAKOR_E_SETTINGS, "transmit count 0xFFFFFFFF");
        c.equal(api.transmit(p.handle, buffer, 0), 0, "transmit count 0");
        c.equal(api.receive(p.handle, nullptr, 4), VAKOR_E_PARAMETER, "receive without a buffer");
        c.equal(api.receive(p.handle, buffer, 0), 0, "receive capacity 0");
    }
    {
        Case c("a request and its reply, every byte value both ways");
        // Two requests carry the 256 values; each reply echoes them.
        // Two requests carry the 256 values after their selector (itself 0x00); each reply
        // echoes them. The first request is the longest there is (255 bytes), its reply 256.
        for (int first : {1, 249}) {
            Bytes data{kEcho};
            for (int v = first; v < first + 248 && v < 256; ++v) data.push_back(static_cast<std::uint8_t>(v));
            const Bytes want = echo_reply(data);
            std::uint8_t buffer[512] = {};
            const std::int32_t got = exchange(p.handle, data, buffer, sizeof buffer);
            if (c.equal(got, static_cast<long long>(want.size()), "reply length"))
                c.check(std::memcmp(buffer, want.data(), want.size()) == 0, "reply bytes differ: %s",
                        hex(buffer, 16).c_str());
        }
    }
    {
        Case c("a 25 ms pause stays inside one receive; an 80 ms pause splits it");
        std::uint8_t buffer[64] = {};
        // Each trial's request differs (its last byte), so that the device's log tells them apart.
        for (std::uint8_t trial = 1;; ++trial) {
            const Bytes data{kPause25, 1, 2, trial};
            const Bytes want = echo_reply(data);
            const std::int32_t got = exchange(p.handle, data, buffer, sizeof buffer);
            double took = 0;
            if (got != static_cast<std::int32_t>(want.size()) && trial < kLateTrials &&
                device_was_late(port, request(data), &took)) {
                c.note("trial %d split: the device took %.0f ms for the reply, run again", trial, took);
                continue;
            }
            c.equal(got, static_cast<long long>(want.size()), "25 ms pause: one receive");
            break;
        }
        const Bytes split = echo_reply({kPause80, 1, 2, 3});
        c.equal(exchange(p.handle, {kPause80, 1, 2, 3}, buffer, sizeof buffer), 4,
                "80 ms pause: first receive");
        c.equal(api.receive(p.handle, buffer, sizeof buffer), static_cast<long long>(split.size() - 4),
                "80 ms pause: second receive");
        c.check(std::memcmp(buffer, split.data() + 4, split.size() - 4) == 0, "second part differs");
    }
    {
        Case c("a receive smaller than the reply leaves the rest for the next receive");
        const Bytes want = echo_reply({kEcho, 0x11, 0x13});  // XON and XOFF are data here
        std::uint8_t buffer[64] = {};
        c.equal(exchange(p.handle, {kEcho, 0x11, 0x13}, buffer, 5), 5, "first receive");
        c.equal(api.receive(p.handle, buffer + 5, sizeof buffer - 5), static_cast<long long>(want.size() - 5),
                "second receive");
        c.check(std::memcmp(buffer, want.data(), want.size()) == 0, "bytes differ: %s",
                hex(buffer, want.size()).c_str());
    }
    {
        Case c("a transmit discards a reply that was waiting unread");
        const Bytes first = request({kEcho, 0x77});
        c.equal(api.transmit(p.handle, first.data(), static_cast<std::uint32_t>(first.size())),
                static_cast<long long>(first.size()), "first transmit");
        Sleep(80);  // the first reply is now in the receive buffer
        const Bytes want = echo_reply({kEcho, 0x55});
        std::uint8_t buffer[64] = {};
        c.equal(exchange(p.handle, {kEcho, 0x55}, buffer, sizeof buffer), static_cast<long long>(want.size()),
                "receive after the second transmit");
        c.check(std::memcmp(buffer, want.data(), want.size()) == 0, "got %s",
                hex(buffer, want.size()).c_str());
    }
    {
        Case c("no reply: -1030 at the receive timeout, and the port works afterwards");
        std::uint8_t buffer[64] = {};
        double elapsed = 0;
        c.equal(exchange(p.handle, {kSilent}, buffer, sizeof buffer, &elapsed), VAKOR_E_TIMEOUT, "receive");
        // Generous bounds: the wait is the 2500 ms receive timeout; machines are shared.
        c.check(elapsed >= 2400 && elapsed < 5000, "took %.0f ms, want about 2500", elapsed);
        c.note("no reply after %.0f ms", elapsed);
        // A receive timeout of 0: the wait ends at once and the read is cancelled.
        c.equal(api.set(p.handle, "Timeout", "0"), 0, "set Timeout 0");
        c.equal(exchange(p.handle, {kSilent}, buffer, sizeof buffer, &elapsed), VAKOR_E_TIMEOUT,
                "receive, timeout 0");
        c.check(elapsed < 1000, "timeout 0 took %.0f ms", elapsed);
        c.equal(api.set(p.handle, "Timeout", "2500"), 0, "set Timeout 2500");
        const Bytes want = echo_reply({kEcho, 9});
        c.equal(exchange(p.handle, {kEcho, 9}, buffer, sizeof buffer), static_cast<long long>(want.size()),
                "the next exchange after the cancelled reads");
        c.check(std::memcmp(buffer, want.data(), want.size()) == 0, "got %s",
                hex(buffer, want.size()).c_str());
    }
    {
        Case c("receive on a closed handle gives the system's error as a positive number");
        const std::int32_t closed = api.open(port, 9600, 0, 0, 8);
        api.close(closed);
        std::uint8_t buffer[8];
        c.equal(api.receive(closed, buffer, sizeof buffer), ERROR_INVALID_HANDLE, "receive");
        c.equal(api.transmit(closed, buffer, 1), VAKOR_E_PURGE_TX, "transmit");
    }
}

// ---------------------------------------------------------------------------------------------
// The pass-through command.

void test_pass_through(const char* port) {
    Port p(port);
    {
        Case c("pass-through: the checked reply comes back with its length");
        if (!c.check(p.open(), "open gave %d", p.handle)) return;
        const Bytes want = echo_reply({0x00, 0x11, 0x13, 0xFF, 0x01});
        std::int32_t length = 10;
        std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
        c.equal(api.pass(p.handle, &length, "001113FF01", reply), 0, "result");
        c.equal(length, static_cast<long long>(want.size()), "length");
        // The last check byte is the complement of the one before it; the rest must match.
        c.check(std::memcmp(reply, want.data(), want.size() - 1) == 0, "reply %s",
                hex(reply, want.size()).c_str());
    }
    struct Failing {
        std::uint8_t selector;
        std::int32_t result;
        const char* what;
    };
    const Failing failing[] = {
        {kStatus5, VAKOR_E_TRANSFER, "device status 05"},
        {kBadCheck, VAKOR_E_REPLY_CHECK, "wrong check byte"},
        {kLengthField, VAKOR_E_REPLY_LENGTH, "length field disagrees"},
        {kPause80, VAKOR_E_REPLY_LENGTH, "80 ms pause inside the reply: first part alone"},
        {kLong, VAKOR_E_REPLY_LENGTH, "reply of 300 bytes: 255 received"},
        {kPause25, 0, "25 ms pause inside the reply: one reply"},
    };
    {
        Case c("pass-through replies that fail, with the caller's length and buffer untouched");
        for (const Failing& f : failing) {
            char text[8];
            std::snprintf(text, sizeof text, "%02X01", f.selector);
            std::int32_t length = 4;
            std::uint8_t reply[VAKOR_REPLY_SIZE];
            std::memset(reply, 0xEE, sizeof reply);
            std::int32_t result = api.pass(p.handle, &length, text, reply);
            // A 25 ms pause that split the reply is tried again (with other data, for the
            // device's log) when the device was late with it.
            for (std::uint8_t trial = 2; f.selector == kPause25 && result != 0 && trial <= kLateTrials;
                 ++trial) {
                double took = 0;
                const Bytes data{f.selector, static_cast<std::uint8_t>(trial - 1)};
                if (!device_was_late(port, request(data), &took)) break;
                c.note("%s: split, the device took %.0f ms for the reply, run again", f.what, took);
                std::snprintf(text, sizeof text, "%02X%02X", f.selector, trial);
                length = 4;
                result = api.pass(p.handle, &length, text, reply);
            }
            c.equal(result, f.result, f.what);
            if (f.result != 0) {
                c.equal(length, 4, f.what);
                c.check(reply[0] == 0xEE && reply[VAKOR_REPLY_SIZE - 1] == 0xEE, "%s: reply written", f.what);
            } else {
                c.equal(length, 9, f.what);
            }
        }
    }
    {
        Case c("pass-through without a reply: -1032 at a shortened receive timeout");
        c.equal(api.set(p.handle, "Timeout", "400"), 0, "set Timeout 400");
        std::int32_t length = 2;
        std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
        const double start = now_ms();
        c.equal(api.pass(p.handle, &length, "A5", reply), VAKOR_E_NO_REPLY, "result");
        const double elapsed = now_ms() - start;
        c.check(elapsed >= 350 && elapsed < 2000, "took %.0f ms, want about 400", elapsed);
        c.note("no reply after %.0f ms", elapsed);
        c.equal(length, 2, "length");
        api.set(p.handle, "Timeout", "2500");
        length = 2;
        c.equal(api.pass(p.handle, &length, "0042", reply), 0, "the next command");
    }
}

// Each port reaches its own device: asked with the data EE, a device answers with its port's
// number. COM10 and above open by their plain names, like COM1..COM9. (COM256 is not tried:
// Wine maps only COM1..COM255 from its registry and gives 256 to the machine's own serial port.)
void test_port_numbers(const char* port, const char* high, const char* top) {
    Case c("every port, COM10 and up included, opens by its plain name and reaches its own device");
    for (const char* name : {port, high, top}) {
        Port p(name);
        if (!c.check(p.open(), "open %s gave %d", name, p.handle)) continue;
        std::int32_t length = 2;
        std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
        if (c.equal(api.pass(p.handle, &length, "EE", reply), 0, name) && c.equal(length, 8, name))
            c.equal(reply[5], std::atoi(name + 3), name);
    }
}

// ---------------------------------------------------------------------------------------------
// The call trace, to a file: VAKOR_TRACE is set before the first call, which opens the file.

constexpr char kTraceFile[] = ".\\vakor-trace.log";  // a path: it holds a backslash

// An empty file made before the first call: the library appends to it, and its open of an
// existing file sets ERROR_ALREADY_EXISTS, which the caller must not see.
bool prepare_trace() {
    const HANDLE file =
        CreateFileA(kTraceFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return SetEnvironmentVariableA("VAKOR_TRACE", kTraceFile) != 0;
}

void test_trace_first_call() {
    Case c("trace: the first call opens the trace file and leaves the last error as it was");
    char buffer[VAKOR_VERSION_SIZE];
    SetLastError(12345);
    api.version(buffer);
    c.equal(static_cast<long long>(GetLastError()), 12345, "last error after the first call");
    SetLastError(54321);
    std::int32_t length = 4;
    std::uint8_t reply[VAKOR_REPLY_SIZE];
    c.equal(api.pass(0x7FFF0000, &length, "0102", reply), VAKOR_E_SEND, "pass-through on no port");
    c.equal(static_cast<long long>(GetLastError()), ERROR_INVALID_HANDLE, "last error: the call's own");
}

std::vector<std::string> trace_lines() {
    std::vector<std::string> lines;
    std::FILE* f = std::fopen(kTraceFile, "rb");
    if (f == nullptr) return lines;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) lines.emplace_back(line);
    std::fclose(f);
    return lines;
}

bool has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The reason at the end of this thread's last trace line (why="..."), escapes left as they are;
// "" when it has none.
std::string last_why() {
    char ids[32];
    std::snprintf(ids, sizeof ids, "Z %lu:%lu ", GetCurrentProcessId(), GetCurrentThreadId());
    std::string last;
    for (const std::string& line : trace_lines()) {
        if (has(line, ids)) last = line;
    }
    const std::size_t at = last.find(" why=\"");
    if (at == std::string::npos) return "";
    const std::size_t end = last.rfind('"');
    return end > at + 6 ? last.substr(at + 6, end - at - 6) : "";
}

// Checks that the last call's reason holds part.
void check_why(Case& c, const char* part, const char* what) {
    const std::string why = last_why();
    c.check(has(why, part), "%s: the reason \"%s\" lacks \"%s\"", what, why.c_str(), part);
}

// The reasons are kept per thread in a table of 64 slots keyed by the thread's id (no TLS):
// more threads than slots, one after another, each get their own reason (the slots of threads
// that ended are taken over); eight at a time, no line shows another thread's reason. (Wine
// loses some of the lines that threads append to the file at the same moment, or joins the
// start of one to the whole of another, so the concurrent round counts only the whole lines
// that are there.)
struct ReasonThread {
    int number;
    std::int32_t result;
};

DWORD WINAPI failing_open(void* arg) {
    auto* t = static_cast<ReasonThread*>(arg);
    char name[16];
    std::snprintf(name, sizeof name, "COM%dx", 10 + t->number);  // passes the name check, no such device
    t->result = api.open(name, 9600, 0, 0, 8);
    return 0;
}

// Runs threads [first, first + count) `together` at a time; returns how many opens' lines end
// with their own reason, and counts the lines present.
int run_reason_threads(std::vector<ReasonThread>& threads, std::size_t first, std::size_t count,
                       std::size_t together, int* present) {
    for (std::size_t i = first; i < first + count; i += together) {
        std::vector<HANDLE> running;
        for (std::size_t j = i; j < i + together && j < first + count; ++j) {
            threads[j].number = static_cast<int>(j);
            running.push_back(CreateThread(nullptr, 0, failing_open, &threads[j], 0, nullptr));
        }
        WaitForMultipleObjects(static_cast<DWORD>(running.size()), running.data(), TRUE, INFINITE);
        for (HANDLE h : running) CloseHandle(h);
    }
    const std::vector<std::string> lines = trace_lines();
    int right = 0;
    *present = 0;
    for (std::size_t i = first; i < first + count; ++i) {
        char line_part[64], why[64];
        std::snprintf(line_part, sizeof line_part, "name=\"COM%dx\" baud=9600", 10 + threads[i].number);
        std::snprintf(why, sizeof why, " why=\"COM%dx: ", 10 + threads[i].number);
        for (const std::string& line : lines) {
            if (!has(line, line_part)) continue;
            // Two appends that overlapped (Wine's are not atomic) leave one call's start joined to
            // another call's whole line: its own end is gone, so the line says nothing of it.
            if (line.find("Vakor_OpenSerialPort", line.find("Vakor_OpenSerialPort") + 1) != std::string::npos)
                continue;
            ++*present;
            const bool own = has(line, why) && threads[i].result == VAKOR_E_PORT_UNAVAILABLE;
            right += own ? 1 : 0;
            if (!own) std::printf("       not its own reason (result %d): %s", static_cast<int>(threads[i].result), line.c_str());
        }
    }
    return right;
}

void test_reasons_per_thread() {
    Case c("trace: 160 threads one after another (more than the reason table's 64 slots), then 64 "
           "eight at a time, each get their own reason");
    const double start = now_ms();
    std::vector<ReasonThread> threads(224);
    int present = 0;
    c.equal(run_reason_threads(threads, 0, 160, 1, &present), 160, "one at a time: lines with their own reason");
    const int right = run_reason_threads(threads, 160, 64, 8, &present);
    c.equal(right, present, "eight at a time: of the lines there, those with their own reason");
    c.check(present >= 32, "eight at a time: only %d of 64 lines in the file", present);
    c.note("eight threads at a time: %d of 64 lines reached the file; %.0f ms in all", present, now_ms() - start);
}

void test_trace_file(const char* port_name) {
    Case c("trace: the file starts with the header and has one line per call, a failed reply raw");
    const std::vector<std::string> lines = trace_lines();
    if (!c.check(lines.size() > 20, "%u lines", static_cast<unsigned>(lines.size()))) return;
    char header[64];
    std::snprintf(header, sizeof header, "trace of VakorDll 1.0.0, pid %lu\n", GetCurrentProcessId());
    c.check(has(lines[0], header), "first line: %s", lines[0].c_str());
    char ids[32];
    std::snprintf(ids, sizeof ids, "Z %lu:%lu ", GetCurrentProcessId(), GetCurrentThreadId());
    int bad_checks = 0;
    for (const std::string& line : lines) {
        // "2026-12-25T01:02:03.456789Z pid:tid ...", then the duration (and a failure's reason).
        const bool stamped = line.size() > 40 && line[4] == '-' && line[10] == 'T' && line[26] == 'Z' &&
                             line.compare(26, std::strlen(ids), ids) == 0;
        if (!c.check(stamped, "not stamped: %s", line.c_str())) break;
        if (&line != &lines[0] &&
            !c.check(has(line, " ms)\n") || has(line, " ms) why=\""), "no duration: %s", line.c_str()))
            break;
        if (has(line, "Vakor_PassThroughCmd") &&
            has(line, "-> -1001 VAKOR_E_REPLY_CHECK request=01 08 00 10 A2 01"))
            bad_checks += has(line, " reply=01 09 00 10 00 A2 01 ") ? 1 : 0;
    }
    c.check(bad_checks == 1, "%d lines with the wrong check byte's raw reply", bad_checks);
    c.check(std::any_of(lines.begin(), lines.end(),
                        [](const std::string& l) {
                            return has(
                                l,
                                "Vakor_PassThroughCmd port=2147418112 length=4 command=\"0102\" -> -1031 "
                                "VAKOR_E_SEND request=01 08 00 10 01 02 1A E5 (8 bytes) transmit=-1035 "
                                "VAKOR_E_PURGE_TX step=purge (");
                        }),
            "no line for the pass-through on no port");

    // The reason at the end of each failed call's line, per kind of failure (the earlier
    // tests made these calls): the name and the system's message with its number.
    struct ReasonRow {
        std::string line;  // a part of the call's line that finds it
        std::string why;   // a part of its reason
    };
    const ReasonRow rows[] = {
        {"name=\"" + std::string(port_name) + "x\" baud=9600 parity=0 stop_bits=0 data_bits=8 -> -1033",
         " why=\"" + std::string(port_name) + "x: "},
        {"name=\"" + std::string(port_name) + "x\" baud=9600", "(error 2)\""},
        {"name=\"" + std::string(port_name) + "/..\" baud=9600",
         " why=\"" + std::string(port_name) + "/..: not a port name (a path separator, or too long)\""},
        {"name=\"" + std::string(port_name) + "\" baud=9600 parity=7 stop_bits=0 data_bits=8 -> ",
         " why=\"the driver refused the settings (SetCommState): "},
        {"Vakor_Receive port=", "-> 6 ERROR_INVALID_HANDLE ("},
        {"-> 6 ERROR_INVALID_HANDLE (", " why=\"read (ReadFile): "},
    };
    for (const ReasonRow& row : rows) {
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return has(l, row.line.c_str()) && has(l, row.why.c_str());
        });
        c.check(found != lines.end(), "no line with %s and %s", row.line.c_str(), row.why.c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// Ports behind a network device server (the mapping file beside the DLL).

// A pass-through whose reply must be the echo of its data.
bool echoes(Case& c, std::int32_t handle, const Bytes& data, const char* what) {
    const std::string text = hex(data.data(), data.size());
    std::int32_t length = static_cast<std::int32_t>(text.size());
    std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
    if (!c.equal(api.pass(handle, &length, text.c_str(), reply), 0, what)) return false;
    const Bytes want = echo_reply(data);
    if (!c.equal(length, static_cast<long long>(want.size()), what)) return false;
    return c.check(std::memcmp(reply, want.data(), want.size()) == 0, "%s: reply %s", what,
                   hex(reply, want.size()).c_str());
}

// The mapped names of one device that the table of reply ends plays through, each with
// the options of its mapping line.
struct OptionPorts {
    const char* length_gap_400;  // reply=length gap=400
    const char* length;          // reply=length
    const char* gap_150;         // gap=150
    const char* gap_20;          // gap=20
    const char* none;            // no options
};

// The table of reply ends: one pass-through a row, whose request's data select the device's
// reply (wintest.script: B1..B9), played in pieces; the mapped name's line gives the options.
void play_reply_ends(const char* kind, const OptionPorts& ports) {
    struct Row {
        const char* name;
        const char* port;
        std::uint8_t selector;
        std::int32_t result;
        bool early;  // ends well before the line's 400 ms gap: the length field decided it
    };
    const Row rows[] = {
        {"whole", ports.length_gap_400, 0xB1, VAKOR_OK, true},
        {"pauses of 20 and 30 ms kept", ports.length, 0xB2, VAKOR_OK, false},
        {"cut by 80 ms", ports.length, 0xB3, VAKOR_E_REPLY_LENGTH, false},
        {"two bytes more in the same burst", ports.length, 0xB4, VAKOR_E_REPLY_LENGTH, false},
        {"two bytes more 10 ms later: left for the next purge", ports.length_gap_400, 0xB5, VAKOR_OK, true},
        {"length field 4", ports.length_gap_400, 0xB6, VAKOR_E_REPLY_LENGTH, true},
        {"length field 300", ports.length_gap_400, 0xB7, VAKOR_E_REPLY_LENGTH, true},
        {"gap=150 keeps a 100 ms pause", ports.gap_150, 0xB8, VAKOR_OK, false},
        {"gap=20 splits at 30 ms", ports.gap_20, 0xB9, VAKOR_E_REPLY_LENGTH, false},
        {"no options keep a 30 ms pause", ports.none, 0xB9, VAKOR_OK, false},
        {"no options cut at 80 ms", ports.none, 0xB3, VAKOR_E_REPLY_LENGTH, false},
    };
    for (const Row& row : rows) {
        const std::string name = std::string(kind) + ", " + row.port + ": " + row.name;
        Case c(name.c_str());
        // A network server takes a moment to serve its next client.
        Port p(row.port);
        for (const double begin = now_ms(); p.handle == VAKOR_E_PORT_UNAVAILABLE && now_ms() - begin < 3000;) {
            Sleep(50);
            p.handle = api.open(row.port, 9600, 0, 0, 8);
        }
        if (!c.check(p.open(), "open %s gave %d", row.port, p.handle)) continue;
        const Bytes data = {row.selector};
        const std::string text = hex(data.data(), data.size());
        std::int32_t length = 0;
        std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
        double took = 0;
        std::int32_t result = 0;
        // A row whose outcome is a pause against the gap (not decided by the length field)
        // gets a second try when the first gives the other outcome: on a loaded machine a
        // server or Wine can hold a piece back by more than the margin (10 ms at gap=20).
        // A library that ignores the gap or the length field fails both.
        for (int attempt = 0; attempt < (row.early ? 1 : 2); ++attempt) {
            if (attempt > 0) {
                c.note("first try: %d after %.1f ms; tried again", result, took);
                Sleep(150);
            }
            length = static_cast<std::int32_t>(text.size());
            const double start = now_ms();
            result = api.pass(p.handle, &length, text.c_str(), reply);
            took = now_ms() - start;
            if (result == row.result) break;
        }
        c.equal(result, row.result, "pass-through");
        if (row.result == VAKOR_OK) {
            const Bytes want = echo_reply(data);
            if (c.equal(length, static_cast<long long>(want.size()), "reply length")) {
                c.check(std::memcmp(reply, want.data(), want.size()) == 0, "reply %s", hex(reply, want.size()).c_str());
            }
        }
        if (row.early) c.check(took < 200, "took %.0f ms: the length field ends it, not the 400 ms gap", took);
        c.note("%.1f ms", took);
        // The rest of a reply cut by a pause comes later: it must not be taken as the start
        // of the next row's reply (which the next transmit's purge cannot drop before it).
        if (row.result != VAKOR_OK && !row.early) Sleep(150);
    }
}

// A mapping line's options on a mapped serial port (`COMn serial:PORT ...`, the same device
// as PORT). gap=MS is the quiet time that ends a receive and a pass-through on the kernel32
// device; reply=length ends a pass-through as soon as its reply is whole by its length
// field, and judges every other reply as the gap rule does.
void test_mapped_options(const char* port) {
    const char* const file = "gap.ports";
    if (FILE* f = std::fopen(file, "wb")) {
        std::fprintf(f,
                     "COM201 serial:%s gap=400\r\nCOM202 serial:%s gap=150\r\nCOM203 serial:%s reply=length gap=400\r\n"
                     "COM204 serial:%s reply=length\r\nCOM205 serial:%s gap=20\r\nCOM206 serial:%s\r\n",
                     port, port, port, port, port, port);
        std::fclose(f);
    }
    SetEnvironmentVariableA("VAKOR_PORTS", file);
    {
        Case c("mapped serial port, gap=400: a receive and a pass-through end 400 ms after the reply");
        Port p("COM201");
        if (c.check(p.open(), "open COM201 (serial:%s) gave %d", port, p.handle)) {
            const Bytes sent = request({kEcho, 0x23});
            const Bytes want = echo_reply({kEcho, 0x23});
            c.equal(api.transmit(p.handle, sent.data(), static_cast<std::uint32_t>(sent.size())),
                    static_cast<long long>(sent.size()), "transmit");
            std::uint8_t buffer[64] = {};
            double start = now_ms();
            c.equal(api.receive(p.handle, buffer, sizeof buffer), static_cast<long long>(want.size()),
                    "receive");
            const double receive_ms = now_ms() - start;
            c.check(receive_ms >= 395, "the receive took %.0f ms: it ends by the 400 ms gap", receive_ms);
            start = now_ms();
            echoes(c, p.handle, {kEcho, 0x24}, "pass-through");
            const double pass_ms = now_ms() - start;
            c.check(pass_ms >= 395, "the pass-through took %.0f ms: it ends by the 400 ms gap", pass_ms);
            c.note("receive %.0f ms, pass-through %.0f ms", receive_ms, pass_ms);
        }
    }
    {
        Case c("mapped serial port, gap=150: a reply with an 80 ms pause inside it stays whole");
        Port p("COM202");
        if (c.check(p.open(), "open COM202 (serial:%s) gave %d", port, p.handle)) {
            std::int32_t length = 4;
            std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
            c.equal(api.pass(p.handle, &length, "A401", reply), 0, "80 ms pause");
        }
    }
    play_reply_ends("mapped serial port", {"COM203", "COM204", "COM202", "COM205", "COM206"});
    {
        Case c("mapped serial port, reply=length: a receive after a reply read waits by the port's own timeouts");
        char saved[VAKOR_PARA_SIZE] = {};
        Port p("COM203");
        if (c.check(p.open(), "open COM203 (serial:%s) gave %d", port, p.handle) &&
            c.equal(api.get(p.handle, "Timeout", saved), 0, "get Timeout") &&
            c.equal(api.set(p.handle, "Timeout", "700"), 0, "set Timeout")) {
            // The reply's pauses make the reply read wait for bytes ({0, 0, gap}); the receive
            // after it, with nothing coming, waits for its first byte until the Timeout.
            std::int32_t length = 2;
            std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
            c.equal(api.pass(p.handle, &length, "B2", reply), VAKOR_OK, "pass-through");
            std::uint8_t buffer[16] = {};
            const double start = now_ms();
            c.equal(api.receive(p.handle, buffer, sizeof buffer), VAKOR_E_TIMEOUT, "receive, nothing coming");
            const double took = now_ms() - start;
            c.check(took >= 690, "the receive ended after %.0f ms, before its 700 ms Timeout", took);
            c.equal(api.set(p.handle, "Timeout", saved), 0, "Timeout set back");
        }
    }
    {
        // The receive's Timeout ends a reply read in each of its waits: for the header (no
        // reply) and for the next byte (a pause longer than the Timeout, shorter than the
        // gap); the read is cancelled, and the port's next pass-through works.
        Case c("mapped serial port, reply=length: the Timeout ends a reply read waiting for its header or its next byte");
        Port p("COM203");
        if (c.check(p.open(), "open COM203 (serial:%s) gave %d", port, p.handle)) {
            struct Wait {
                const char* data;
                const char* timeout;
                double at_least;
            };
            for (const Wait& wait : {Wait{"A5", "300", 290}, Wait{"B8", "60", 55}}) {
                c.equal(api.set(p.handle, "Timeout", wait.timeout), 0, "set Timeout");
                std::int32_t length = 2;
                std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
                const double start = now_ms();
                c.equal(api.pass(p.handle, &length, wait.data, reply), VAKOR_E_NO_REPLY, wait.data);
                const double took = now_ms() - start;
                c.check(took >= wait.at_least && took < 1500, "%s: took %.0f ms, Timeout %s", wait.data, took,
                        wait.timeout);
                c.note("%s: %.0f ms", wait.data, took);
                Sleep(150);  // the rest of B8's reply comes, for the next purge
                c.equal(api.set(p.handle, "Timeout", "2500"), 0, "Timeout set back");
                length = 2;
                c.equal(api.pass(p.handle, &length, "B1", reply), VAKOR_OK, "the next pass-through");
            }
        }
    }
    SetEnvironmentVariableA("VAKOR_PORTS", nullptr);
    DeleteFileA(file);
}

// A close on another thread ends a reply read that waits for a reply (`COM207 serial:PORT
// reply=length`). Run after the trace's own checks: under Wine the close's trace line and the
// pass-through's, written at the same moment by two threads, can run into each other.
void test_mapped_reply_close(const char* port) {
    const char* const file = "close.ports";
    if (FILE* f = std::fopen(file, "wb")) {
        std::fprintf(f, "COM207 serial:%s reply=length\r\n", port);
        std::fclose(f);
    }
    SetEnvironmentVariableA("VAKOR_PORTS", file);
    {
        // A close on another thread ends a reply read that waits for a reply.
        Case c("mapped serial port, reply=length: a close on another thread ends a waiting pass-through");
        Port p("COM207");
        if (c.check(p.open(), "open COM207 (serial:%s) gave %d", port, p.handle)) {
            Closer closer{p.handle, 1};
            const HANDLE thread = CreateThread(nullptr, 0, close_later, &closer, 0, nullptr);
            std::int32_t length = 2;
            std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
            const double start = now_ms();
            const std::int32_t result = api.pass(p.handle, &length, "A5", reply);
            const double took = now_ms() - start;
            WaitForSingleObject(thread, 5000);
            CloseHandle(thread);
            c.check(result != VAKOR_OK, "the pass-through succeeded");
            c.check(took >= 140 && took < 1500, "the pass-through ended after %.0f ms (closed at 150 ms)", took);
            c.equal(closer.result, 0, "close on the other thread");
            c.equal(api.close(p.handle), VAKOR_E_INVALID_HANDLE, "a second close");
            c.note("ended with %d after %.0f ms", result, took);
            p.handle = 0;
        }
    }
    SetEnvironmentVariableA("VAKOR_PORTS", nullptr);
    DeleteFileA(file);
}

// The first network opens of the process, on two threads at once: Winsock is loaded once for
// both (the one that comes second waits for it) and both opens succeed.
struct FirstOpen {
    const char* name;
    HANDLE start;
    std::int32_t handle;
};

DWORD WINAPI first_open(void* arg) {
    auto* open = static_cast<FirstOpen*>(arg);
    WaitForSingleObject(open->start, INFINITE);
    open->handle = api.open(open->name, 9600, 0, 0, 8);
    return 0;
}

void test_net_first_opens(const char* rfc, const char* raw) {
    Case c("network port: two threads' first network opens at once both succeed (Winsock loaded once)");
    const HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    FirstOpen opens[2] = {{rfc, start, 0}, {raw, start, 0}};
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i) threads[i] = CreateThread(nullptr, 0, first_open, &opens[i], 0, nullptr);
    Sleep(50);  // both threads wait on the event
    SetEvent(start);
    WaitForMultipleObjects(2, threads, TRUE, 20000);
    for (int i = 0; i < 2; ++i) {
        CloseHandle(threads[i]);
        if (c.check(opens[i].handle > 0, "open %s gave %d", opens[i].name, opens[i].handle))
            c.equal(api.close(opens[i].handle), 0, opens[i].name);
    }
    CloseHandle(start);
}

void test_net_handles(const char* rfc) {
    Case c("network handles: a closed one and an unknown one in the network range give ERROR_INVALID_HANDLE");
    const std::int32_t closed = api.open(rfc, 9600, 0, 0, 8);
    if (!c.check(closed > 0, "open %s gave %d", rfc, closed)) return;
    c.equal(api.close(closed), 0, "close");
    std::uint8_t buffer[8] = {};
    const std::int32_t unknown = 0x70000000 + 0x123456;  // in the network range, never given out
    for (const std::int32_t handle : {closed, unknown}) {
        c.equal(api.receive(handle, buffer, sizeof buffer), ERROR_INVALID_HANDLE, "receive");
        c.equal(api.transmit(handle, buffer, 1), VAKOR_E_PURGE_TX, "transmit");
        char value[VAKOR_PARA_SIZE] = {};
        c.equal(api.get(handle, "Baud", value), VAKOR_E_INVALID_HANDLE, "get");
        c.equal(api.close(handle), VAKOR_E_INVALID_HANDLE, "close");
    }
    const std::int32_t again = api.open(rfc, 9600, 0, 0, 8);
    c.check(again > 0 && again != closed, "a new open gave %d (the closed one was %d): never reused", again,
            closed);
    if (again > 0) api.close(again);
}

void test_net_rfc2217(const char* rfc) {
    {
        // ser2net never answers SET-STOPSIZE 1.5: the open fails within its bound.
        Case c("network port over RFC 2217: an open with 5 data bits and 1.5 stop bits gives -1036");
        const double start = now_ms();
        c.equal(Port(rfc, 9600, 0, 1, 5).handle, VAKOR_E_INVALID_PARAMETER, "open 5 bits, 1.5 stop bits");
        const double elapsed = now_ms() - start;
        c.check(elapsed < 4500, "the refusal took %.0f ms", elapsed);
        c.note("refused after %.0f ms", elapsed);
    }
    Port p(rfc);
    {
        Case c("network port over RFC 2217: opens through the mapping file beside the DLL, 0xFF both ways");
        if (!c.check(p.open(), "open %s gave %d", rfc, p.handle)) return;
        echoes(c, p.handle, {0x00, 0x11, 0x13, 0xFF, 0xFF, 0x01}, "pass-through with FF FF");
    }
    {
        Case c("network port over RFC 2217: all 256 byte values both ways");
        for (int start = 0; start < 256; start += 128) {
            Bytes data(128);
            for (int i = 0; i < 128; ++i)
                data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(start + i);
            // The selector byte: 00 echoes (a first byte of A1..A7 would choose another reply).
            if (start == 128) data[0] = kEcho;
            // A reply of 135 bytes through the server: under load the server can hold part of
            // it back beyond the 50 ms gap, which splits it (-1055); that gets a second try.
            const std::string text = hex(data.data(), data.size());
            std::int32_t length = static_cast<std::int32_t>(text.size());
            std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
            const char* const what = start == 0 ? "bytes 00..7F" : "bytes 80..FF";
            const std::int32_t result = api.pass(p.handle, &length, text.c_str(), reply);
            if (result == VAKOR_E_REPLY_LENGTH) {
                c.note("%s: first try split (-1055); tried again", what);
                Sleep(200);
                echoes(c, p.handle, data, what);
            } else if (c.equal(result, VAKOR_OK, what)) {
                const Bytes want = echo_reply(data);
                c.check(length == static_cast<std::int32_t>(want.size()) &&
                            std::memcmp(reply, want.data(), want.size()) == 0,
                        "%s: reply of %d bytes %s", what, length, hex(reply, want.size()).c_str());
            }
        }
    }
    {
        Case c("network port over RFC 2217: Baud and Frame go to the server and read back");
        char value[VAKOR_PARA_SIZE] = {};
        c.equal(api.set(p.handle, "Baud", "19200"), 0, "set Baud 19200");
        c.equal(api.get(p.handle, "Baud", value), 0, "get Baud");
        c.equal_text(value, "19200", "Baud");
        c.equal(api.set(p.handle, "Frame", "7E2"), 0, "set Frame 7E2");
        c.equal(api.get(p.handle, "Frame", value), 0, "get Frame");
        c.equal_text(value, "7E2", "Frame");
        // 9 data bits: refused before anything is sent; the settings stay as they were.
        c.equal(api.set(p.handle, "Frame", "9N1"), VAKOR_E_SETTINGS, "set Frame 9N1");
        c.equal(api.get(p.handle, "Frame", value), 0, "get Frame");
        c.equal_text(value, "7E2", "Frame after the refusal");
        c.equal(api.set(p.handle, "Frame", "8N1"), 0, "set Frame 8N1");
        echoes(c, p.handle, {0x00, 0x42}, "pass-through after the settings");
    }
    {
        Case c("network port over RFC 2217: a pass-through drops what the device sent before it");
        const Bytes early = request({kEcho, 0x77});
        c.equal(api.transmit(p.handle, early.data(), static_cast<std::uint32_t>(early.size())),
                static_cast<long long>(early.size()), "transmit");
        Sleep(300);  // its reply comes back and waits, unread
        echoes(c, p.handle, {0x00, 0x43}, "the pass-through gets its own reply");
    }
    {
        Case c("network port: a second open of a mapped name in the process gives -1033");
        Port second(rfc);
        c.equal(second.handle, VAKOR_E_PORT_UNAVAILABLE, "second open");
        echoes(c, p.handle, {0x00, 0x44}, "the first handle still works");
    }
}

void test_net_raw(const char* raw) {
    Case c("network port over raw TCP (::1): the mapping line's settings only");
    c.equal(Port(raw, 19200).handle, VAKOR_E_INVALID_PARAMETER, "open at 19200 (the line says 9600)");
    check_why(c, " sets 9600 8N1 for this raw TCP port; asked for 19200 8N1", "open at 19200");
    Port p(raw);
    if (!c.check(p.open(), "open %s gave %d", raw, p.handle)) return;
    echoes(c, p.handle, {0x00, 0xFF, 0x0D, 0x0A}, "pass-through");
    c.equal(api.set(p.handle, "Baud", "19200"), VAKOR_E_SETTINGS, "set Baud 19200");
    char value[VAKOR_PARA_SIZE] = {};
    c.equal(api.get(p.handle, "Baud", value), 0, "get Baud");
    c.equal_text(value, "9600", "Baud");
}

// A mapping line's options under Wine: reply=length ends a pass-through at its whole reply,
// long before the line's 400 ms gap, and a receive still ends by that gap.
void test_net_reply_length(const char* name) {
    Case c(
        "network port with reply=length gap=400: a pass-through ends at its whole reply, a receive by the "
        "gap");
    // The same raw TCP accepter as before: the server takes a moment to serve its next client.
    std::int32_t handle = api.open(name, 9600, 0, 0, 8);
    for (const double begin = now_ms(); handle == VAKOR_E_PORT_UNAVAILABLE && now_ms() - begin < 3000;) {
        Sleep(50);
        handle = api.open(name, 9600, 0, 0, 8);
    }
    if (!c.check(handle > 0, "open %s gave %d", name, handle)) return;
    const double start = now_ms();
    echoes(c, handle, {kEcho, 0x21, 0x22}, "pass-through");
    const double pass_ms = now_ms() - start;
    c.check(pass_ms < 200, "the pass-through took %.0f ms (the gap is 400 ms)", pass_ms);
    c.note("pass-through %.1f ms", pass_ms);

    const Bytes sent = request({kEcho, 0x23});
    const Bytes want = echo_reply({kEcho, 0x23});
    c.equal(api.transmit(handle, sent.data(), static_cast<std::uint32_t>(sent.size())),
            static_cast<long long>(sent.size()), "transmit");
    std::uint8_t buffer[64] = {};
    const double receive_start = now_ms();
    c.equal(api.receive(handle, buffer, sizeof buffer), static_cast<long long>(want.size()), "receive");
    const double receive_ms = now_ms() - receive_start;
    c.check(receive_ms >= 395, "the receive took %.0f ms: it ends by the 400 ms gap", receive_ms);
    c.equal(api.close(handle), 0, "close");
}

void test_net_failures(const char* bad, const char* refused, const char* reset) {
    {
        Case c("network port: a malformed mapping line and a server that is not there give -1033");
        c.equal(Port(bad).handle, VAKOR_E_PORT_UNAVAILABLE, "malformed line");
        check_why(c, ": its mapping line is malformed (", "malformed line");
        const double start = now_ms();
        c.equal(Port(refused).handle, VAKOR_E_PORT_UNAVAILABLE, "nothing listens");
        check_why(c, ": connection refused (nothing listens there)", "nothing listens");
        c.check(now_ms() - start < 3000, "the refused open took %.0f ms", now_ms() - start);
    }
    {
        Case c("network port: a connection reset in the middle of a reply");
        Port p(reset);
        if (!c.check(p.open(), "open %s gave %d", reset, p.handle)) return;
        std::int32_t length = 4;
        std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
        c.equal(api.pass(p.handle, &length, "0102", reply), VAKOR_E_NO_REPLY,
                "pass-through cut by the reset: the loss ends the receive");
        check_why(c, " (receiving)", "pass-through cut by the reset");
        c.equal(length, 4, "length untouched");
        std::uint8_t buffer[8];
        c.equal(api.receive(p.handle, buffer, sizeof buffer), ERROR_DEVICE_NOT_CONNECTED,
                "receive on the lost connection");
        check_why(c, ": the connection was lost before this receive", "receive on the lost connection");
        c.equal(api.close(p.handle), 0, "close");
        p.handle = 0;
    }
}

// Asks wine_net.py to act on the server (cue-N.wait) and waits until it has (cue-N.go).
bool cue(Case& c, int n) {
    char wait[32], go[32];
    std::snprintf(wait, sizeof wait, "cue-%d.wait", n);
    std::snprintf(go, sizeof go, "cue-%d.go", n);
    const HANDLE file =
        CreateFileA(wait, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!c.check(file != INVALID_HANDLE_VALUE, "cannot write %s", wait)) return false;
    CloseHandle(file);
    for (int i = 0; i < 3000; ++i) {
        if (GetFileAttributesA(go) != INVALID_FILE_ATTRIBUTES) return true;
        Sleep(10);
    }
    return c.check(false, "no %s within 30 s", go);
}

void test_net_lost(const char* lost) {
    Port p(lost, 19200);
    char value[VAKOR_PARA_SIZE] = {};
    {
        Case c("network port: a stopped server (SIGSTOP) leaves the transmit's purge unanswered: -1034");
        if (!c.check(p.open(), "open %s gave %d", lost, p.handle)) return;
        echoes(c, p.handle, {0x00, 0x51}, "pass-through");
        if (!cue(c, 1)) return;  // stopped
        const std::uint8_t byte = 0x42;
        const double start = now_ms();
        c.equal(api.transmit(p.handle, &byte, 1), VAKOR_E_PURGE_RX, "transmit");
        const double elapsed = now_ms() - start;
        check_why(c, ": no answer to the receive purge within 500 ms", "transmit");
        c.check(elapsed >= 450 && elapsed < 1500, "took %.0f ms, want about 500", elapsed);
        c.note("the purge gave up after %.0f ms", elapsed);
        if (!cue(c, 2)) return;  // running again
        Sleep(100);
        echoes(c, p.handle, {0x00, 0x52}, "pass-through once it runs again");
    }
    {
        Case c(
            "network port: a server restarted between two pass-throughs is reached again on the same handle");
        if (!cue(c, 3)) return;  // ended and started again on the same port
        echoes(c, p.handle, {0x00, 0x53}, "pass-through after the restart");
        c.equal(api.get(p.handle, "Baud", value), 0, "get Baud");
        c.equal_text(value, "19200", "Baud");
    }
    {
        Case c("network port: a server gone for good: pass-through -1031, transmit -1035, close 0");
        if (!cue(c, 4)) return;  // ended
        std::int32_t length = 4;
        std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
        c.equal(api.pass(p.handle, &length, "0054", reply), VAKOR_E_SEND, "pass-through");
        check_why(c, ": connection refused (nothing listens there)", "pass-through");
        const std::uint8_t byte = 0;
        c.equal(api.transmit(p.handle, &byte, 1), VAKOR_E_PURGE_TX, "transmit");
        c.equal(api.get(p.handle, "Baud", value), 0, "get Baud");
        c.equal_text(value, "19200", "Baud");
        c.equal(api.close(p.handle), 0, "close");
        p.handle = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// A mapped serial port (`MAPPED serial:TARGET` beside the DLL): the library's own handle, which
// survives its device going away and coming back.

void test_serial_lost(const char* mapped, const char* target) {
    char value[VAKOR_PARA_SIZE] = {};
    Port p(mapped, 9600);
    {
        Case c("mapped serial port: its handle is the library's, and a pass-through reaches the target");
        if (!c.check(p.open(), "open %s gave %d", mapped, p.handle)) return;
        c.check(p.handle >= 0x70000000, "handle %d is not in the library's range 0x70000000..0x7FFFFFFF",
                p.handle);
        echoes(c, p.handle, {0x00, 0x61}, "pass-through");
    }
    {
        Case c("mapped serial port: the device gone, transmits give -1035 and a receive 1167 at once");
        if (!cue(c, 1)) return;  // the device has ended
        // The first transmit may find the device gone only in its write (Wine's purges on a
        // hung-up pty succeed): what each gave is noted.
        std::string seen;
        std::int32_t result = 0;
        const std::uint8_t byte = 0;
        for (int i = 0; i < 3 && result != VAKOR_E_PURGE_TX; ++i) {
            result = api.transmit(p.handle, &byte, 1);
            seen += (seen.empty() ? "" : ", ") + std::to_string(result);
        }
        c.note("transmits after the device went: %s", seen.c_str());
        c.equal(result, VAKOR_E_PURGE_TX, "a transmit while the device is gone");
        c.equal(api.transmit(p.handle, &byte, 1), VAKOR_E_PURGE_TX, "and the next");
        std::int32_t length = 4;
        std::uint8_t reply[VAKOR_REPLY_SIZE] = {};
        c.equal(api.pass(p.handle, &length, "0062", reply), VAKOR_E_SEND, "pass-through");
        std::uint8_t buffer[8];
        const double start = now_ms();
        c.equal(api.receive(p.handle, buffer, sizeof buffer), ERROR_DEVICE_NOT_CONNECTED, "receive");
        c.check(now_ms() - start < 200, "the receive took %.0f ms", now_ms() - start);
        c.equal(api.set(p.handle, "Baud", "19200"), 0, "set Baud 19200 while the device is gone");
        c.equal(api.get(p.handle, "Baud", value), 0, "get Baud");
        c.equal_text(value, "19200", "Baud");
    }
    {
        Case c("mapped serial port: the device back, the same handle's next pass-through works");
        if (!cue(c, 2)) return;  // started again
        const double start = now_ms();
        echoes(c, p.handle, {0x00, 0x63}, "pass-through after the device came back");
        const double elapsed = now_ms() - start;
        c.check(elapsed < 1500, "the reconnecting pass-through took %.0f ms", elapsed);
        c.note("the reconnecting pass-through took %.0f ms", elapsed);
        c.equal(api.get(p.handle, "Baud", value), 0, "get Baud");
        c.equal_text(value, "19200", "Baud, set while the device was gone");
        const double next = now_ms();
        echoes(c, p.handle, {0x00, 0x64}, "and the next");
        c.note("the next pass-through took %.0f ms", now_ms() - next);
        c.equal(api.close(p.handle), 0, "close");
        p.handle = 0;
    }
    {
        Case c("an unmapped port opened directly still gets a kernel handle");
        Port direct(target);
        if (!c.check(direct.open(), "open %s gave %d", target, direct.handle)) return;
        c.check(direct.handle < 0x70000000, "handle %d is in the library's range", direct.handle);
        echoes(c, direct.handle, {0x00, 0x65}, "pass-through on the kernel handle");
    }
}

void test_serial_lines(const char* self, const char* bad) {
    Case c("mapped serial port: a name mapped to itself opens that device (no loop); a malformed line -1033");
    // Wine opens a dummy device for a port without one, whose GetCommState fails with error 1
    // (as for an unmapped port: see the port names' case); Windows reports the port missing.
    c.platform(Port(self).handle, VAKOR_E_PORT_UNAVAILABLE, 1, "the device of a self-mapped name is absent");
    c.equal(Port(bad).handle, VAKOR_E_PORT_UNAVAILABLE, "malformed serial line");
}

void test_net_unreadable(int count, char** names) {
    Case c("an unreadable mapping file (VAKOR_PORTS names a missing file): every open gives -1033");
    for (int i = 0; i < count; ++i) {
        c.equal(Port(names[i]).handle, VAKOR_E_PORT_UNAVAILABLE, names[i]);
        check_why(c, " cannot be read: every mapped open fails", names[i]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool net = argc == 14 && std::strcmp(argv[1], "--net") == 0;
    const bool unreadable = argc >= 3 && std::strcmp(argv[1], "--unreadable") == 0;
    const bool serial = argc == 6 && std::strcmp(argv[1], "--serial") == 0;
    if (argc != 5 && !net && !unreadable && !serial) {
        std::fprintf(stderr,
                     "usage: vakor_wintest PORT HIGH TOP MISSING\n"
                     "       vakor_wintest --net RFC RAW BAD REFUSED RESET LOST REPLY L400 L G150 G20 NONE\n"
                     "       vakor_wintest --serial MAPPED TARGET SELF BAD\n"
                     "       vakor_wintest --unreadable NAME...\n");
        return 2;
    }
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    under_wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    std::printf("vakor_wintest: %d-bit, %s\n", static_cast<int>(sizeof(void*) * 8),
                under_wine ? "under Wine" : "on Windows");
    if (net || unreadable || serial) {
        prepare_trace();  // the reasons are read from the trace
        if (load_module()) {
            if (serial) {
                test_serial_lost(argv[2], argv[3]);
                test_serial_lines(argv[4], argv[5]);
            } else if (net) {
                test_net_first_opens(argv[2], argv[3]);
                test_net_handles(argv[2]);
                test_net_rfc2217(argv[2]);
                test_net_raw(argv[3]);
                test_net_reply_length(argv[8]);
                play_reply_ends("network port", {argv[9], argv[10], argv[11], argv[12], argv[13]});
                test_net_failures(argv[4], argv[5], argv[6]);
                test_net_lost(argv[7]);
            } else {
                test_net_unreadable(argc - 2, argv + 2);
            }
        }
        std::printf("%d passed, %d failed\n", passed, failed);
        return failed == 0 && passed > 0 ? 0 : 1;
    }

    const bool traced = prepare_trace();
    if (load_module()) {
        if (traced) test_trace_first_call();
        test_version();
        test_names(argv[1], argv[4]);
        test_open_close(argv[1]);
        test_parameters(argv[1]);
        test_transfers(argv[1]);
        test_pass_through(argv[1]);
        test_mapped_options(argv[1]);
        test_port_numbers(argv[1], argv[2], argv[3]);
        if (traced) test_trace_file(argv[1]);
        if (traced) test_reasons_per_thread();
        test_mapped_reply_close(argv[1]);
    }
    if (!traced) {
        Case c("trace: the test's trace file can be made");
        c.check(false, "CreateFileA or SetEnvironmentVariableA failed with %lu", GetLastError());
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}
