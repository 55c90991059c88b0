// SPDX-License-Identifier: MIT
// What a COM port's overlapped ReadFile does with each form of COMMTIMEOUTS: when the read
// ends, with how many bytes, and with which result. A measuring tool, not a test: it asserts
// nothing and prints one line per case (run.sh runs it under Wine against device.py).
//
// The device answers one byte sent to it: 'A' three bytes, 30 ms, three bytes; 'C' three
// bytes, 80 ms, three bytes; 'B' eight bytes at once; 'N' nothing. Each case lets the line
// settle for 150 ms and purges it first, so that no case sees another's bytes.
#include <windows.h>

#include <cstdio>

namespace {

HANDLE g_port = INVALID_HANDLE_VALUE;
HANDLE g_event = nullptr;

double now_ms() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

void ask(char request, DWORD delay_ms) {
    Sleep(150);
    PurgeComm(g_port, PURGE_RXCLEAR);
    OVERLAPPED overlapped{};
    overlapped.hEvent = g_event;
    DWORD written = 0;
    if (!WriteFile(g_port, &request, 1, &written, &overlapped)) {
        GetOverlappedResult(g_port, &overlapped, &written, TRUE);
    }
    if (delay_ms != 0) Sleep(delay_ms);
}

// One read of up to COUNT bytes under {interval, multiplier, constant}, started DELAY ms
// after the request; waited for 1500 ms at most, then cancelled.
void read_case(DWORD interval, DWORD multiplier, DWORD constant, char request, DWORD count, DWORD delay_ms) {
    const auto field = [](DWORD value, char* out, std::size_t size) {
        if (value == MAXDWORD) {
            std::snprintf(out, size, "MAXDWORD");
        } else {
            std::snprintf(out, size, "%lu", value);
        }
    };
    char a[16];
    char b[16];
    char c[16];
    field(interval, a, sizeof a);
    field(multiplier, b, sizeof b);
    field(constant, c, sizeof c);
    char name[96];
    std::snprintf(name, sizeof name, "{%s,%s,%s} '%c' count %lu%s", a, b, c, request, count,
                  delay_ms != 0 ? " (bytes waiting)" : "");
    COMMTIMEOUTS timeouts{interval, multiplier, constant, 0, 0};
    if (!SetCommTimeouts(g_port, &timeouts)) {
        std::printf("%-44s SetCommTimeouts error %lu\n", name, GetLastError());
        return;
    }
    ask(request, delay_ms);
    unsigned char buffer[256];
    OVERLAPPED overlapped{};
    overlapped.hEvent = g_event;
    ResetEvent(g_event);
    DWORD done = 0;
    const double start = now_ms();
    if (ReadFile(g_port, buffer, count, &done, &overlapped)) {
        std::printf("%-44s at once: %lu bytes, %.1f ms\n", name, done, now_ms() - start);
        return;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        std::printf("%-44s ReadFile error %lu\n", name, GetLastError());
        return;
    }
    if (WaitForSingleObject(g_event, 1500) == WAIT_OBJECT_0) {
        const BOOL ok = GetOverlappedResult(g_port, &overlapped, &done, TRUE);
        const double elapsed = now_ms() - start;
        if (ok) {
            std::printf("%-44s ended: %lu bytes, %.1f ms\n", name, done, elapsed);
        } else {
            std::printf("%-44s ended: error %lu, %lu bytes, %.1f ms\n", name, GetLastError(), done, elapsed);
        }
        return;
    }
    CancelIo(g_port);
    const BOOL ok = GetOverlappedResult(g_port, &overlapped, &done, TRUE);
    std::printf("%-44s no end in 1500 ms (cancelled: %s %lu, %lu bytes)\n", name, ok ? "result" : "error",
                ok ? 0UL : GetLastError(), done);
}

void wait_case(char request, DWORD delay_ms) {
    SetCommMask(g_port, EV_RXCHAR);
    ask(request, delay_ms);
    OVERLAPPED overlapped{};
    overlapped.hEvent = g_event;
    ResetEvent(g_event);
    DWORD mask = 0;
    DWORD unused = 0;
    const double start = now_ms();
    const char* how = "at once";
    if (!WaitCommEvent(g_port, &mask, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) {
            std::printf("WaitCommEvent(EV_RXCHAR) '%c': error %lu\n", request, GetLastError());
            return;
        }
        how = "ended";
        if (WaitForSingleObject(g_event, 1500) != WAIT_OBJECT_0) {
            CancelIo(g_port);
            how = "no end in 1500 ms";
        }
        GetOverlappedResult(g_port, &overlapped, &unused, TRUE);
    }
    const double elapsed = now_ms() - start;
    DWORD errors = 0;
    COMSTAT status{};
    ClearCommError(g_port, &errors, &status);
    std::printf("WaitCommEvent(EV_RXCHAR) '%c': %s, mask %lu, %.1f ms, %lu bytes waiting\n", request, how, mask,
                elapsed, status.cbInQue);
    SetCommMask(g_port, 0);
}

void queue_case(char request, DWORD after_ms) {
    ask(request, after_ms);
    DWORD errors = 0;
    COMSTAT status{};
    ClearCommError(g_port, &errors, &status);
    std::printf("ClearCommError '%c' after %lu ms: %lu bytes waiting\n", request, after_ms, status.cbInQue);
}

HANDLE open_port(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "\\\\.\\COM3";
    g_port = open_port(name);
    if (g_port == INVALID_HANDLE_VALUE) {
        std::printf("open %s: error %lu\n", name, GetLastError());
        return 1;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(g_port, &dcb)) {
        std::printf("GetCommState: error %lu\n", GetLastError());
        return 1;
    }
    dcb.BaudRate = 115200;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    SetCommState(g_port, &dcb);
    g_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    read_case(50, 0, 0, 'A', 255, 0);  // the gap rule as the library runs it
    read_case(50, 0, 0, 'C', 255, 0);
    read_case(50, 0, 0, 'A', 3, 0);
    read_case(50, 0, 0, 'A', 5, 0);
    read_case(MAXDWORD, 0, 0, 'A', 255, 0);
    read_case(MAXDWORD, 0, 0, 'B', 255, 10);
    read_case(MAXDWORD, 0, 0, 'N', 255, 0);
    read_case(MAXDWORD, MAXDWORD, 200, 'A', 255, 0);
    read_case(MAXDWORD, MAXDWORD, 200, 'B', 255, 10);
    read_case(MAXDWORD, MAXDWORD, 200, 'N', 255, 0);
    read_case(MAXDWORD, MAXDWORD, 200, 'A', 3, 0);
    read_case(MAXDWORD, MAXDWORD, 0, 'A', 255, 0);
    read_case(0, 0, 200, 'A', 255, 0);
    read_case(0, 0, 200, 'A', 3, 0);
    read_case(0, 0, 200, 'N', 255, 0);
    read_case(50, 0, 200, 'A', 255, 0);
    read_case(50, 0, 200, 'N', 255, 0);
    read_case(50, 0, 50, 'B', 255, 0);
    read_case(50, 0, 50, 'N', 3, 0);
    read_case(50, 0, 0, 'B', 255, 0);  // after a read that ended with an error
    queue_case('B', 10);
    queue_case('A', 10);
    queue_case('A', 50);
    wait_case('A', 0);
    wait_case('N', 0);

    CloseHandle(g_port);
    g_port = open_port(name);
    if (g_port == INVALID_HANDLE_VALUE) {
        std::printf("open again: error %lu\n", GetLastError());
        return 1;
    }
    const BOOL got = GetCommState(g_port, &dcb);
    std::printf("open again: GetCommState %s %lu\n", got ? "ok" : "error", got ? 0UL : GetLastError());
    CloseHandle(g_port);
    return 0;
}
