/* SPDX-License-Identifier: MIT */
/* A Visual C++ caller without Visual C++: compiled by clang for the MSVC targets
 * (i686-pc-windows-msvc, x86_64-pc-windows-msvc) as Visual C++ 2008 reads the header (no
 * <stdint.h>), linked by lld-link against VakorDLL.lib, the short-import library that the
 * Microsoft linker reads, and against a kernel32 import library made the same way. No C
 * runtime and no SDK: its own entry point, its own declarations of the four kernel32
 * functions it uses, its own memset and memcpy (which the compiler calls for initialisers).
 * Frames stay under 4 KiB (no _chkstk to probe them) and no arithmetic is wider than 32
 * bits (no 64-bit division helpers on x86).
 *
 *   vakor_msvc_caller.exe PORT ...   PORT a simulated device (wintest.script's rules)
 *
 * Calls each of the eight functions through the import library and checks its result and
 * what it wrote; on x86 it also checks that the stack pointer is where it was before each
 * call, which holds only when the caller and the DLL agree on __stdcall. Prints "ok" or
 * "FAIL" per check and last "N passed, M failed". */
#include "VakorDLL.h"

#define WINAPI_ __stdcall
#define STD_OUTPUT_HANDLE_ ((unsigned long)-11)
typedef __SIZE_TYPE__ size_type;

__declspec(dllimport) void* WINAPI_ GetStdHandle(unsigned long which);
__declspec(dllimport) int WINAPI_
    WriteFile(void* file, const void* data, unsigned long count, unsigned long* written, void* overlapped);
__declspec(dllimport) char* WINAPI_ GetCommandLineA(void);
__declspec(dllimport) void WINAPI_ ExitProcess(unsigned int code);

/* The compiler emits calls to these for array initialisers and structure copies. The
 * volatile pointer keeps it from turning the loops back into calls to themselves. */
void* memset(void* to, int value, size_type count);
void* memcpy(void* to, const void* from, size_type count);
void caller_main(void);
void* memset(void* to, int value, size_type count) {
    volatile unsigned char* p = (volatile unsigned char*)to;
    while (count--) *p++ = (unsigned char)value;
    return to;
}
void* memcpy(void* to, const void* from, size_type count) {
    volatile unsigned char* p = (volatile unsigned char*)to;
    const unsigned char* q = (const unsigned char*)from;
    while (count--) *p++ = *q++;
    return to;
}

/* ---- output ------------------------------------------------------------------------------- */

static char line[512];
static size_type line_used;

static void put(const char* text) {
    while (*text && line_used < sizeof line - 1) line[line_used++] = *text++;
}
static void put_int(long value) {
    char digits[12];
    int n = 0;
    unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    if (value < 0) put("-");
    do {
        digits[n++] = (char)('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0);
    while (n > 0) {
        char one[2];
        one[0] = digits[--n];
        one[1] = 0;
        put(one);
    }
}
static void put_hex(const uint8_t* bytes, int32_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    int32_t i;
    for (i = 0; i < count; ++i) {
        char two[4];
        two[0] = kDigits[bytes[i] >> 4];
        two[1] = kDigits[bytes[i] & 15];
        two[2] = i + 1 < count ? ' ' : 0;
        two[3] = 0;
        put(two);
    }
}
static void end_line(void) {
    unsigned long written = 0;
    line[line_used++] = '\n';
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE_), line, line_used, &written, 0);
    line_used = 0;
}

/* ---- checks ------------------------------------------------------------------------------- */

static int passed;
static int failed;

static void verdict(int ok, const char* what) {
    if (ok)
        ++passed;
    else
        ++failed;
    put(ok ? "ok   " : "FAIL ");
    put(what);
}
static void expect(const char* what, long got, long want) {
    verdict(got == want, what);
    put(": ");
    put_int(got);
    if (got != want) {
        put(", want ");
        put_int(want);
    }
    end_line();
}
static int same_text(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
static void expect_text(const char* what, const char* got, const char* want) {
    verdict(same_text(got, want), what);
    put(": \"");
    put(got);
    put("\"");
    if (!same_text(got, want)) {
        put(", want \"");
        put(want);
        put("\"");
    }
    end_line();
}
static void expect_bytes(const char* what, const uint8_t* got, int32_t count, const uint8_t* want,
                         int32_t want_count) {
    int32_t i;
    int ok = count == want_count;
    for (i = 0; ok && i < count; ++i) ok = got[i] == want[i];
    verdict(ok, what);
    put(": ");
    put_hex(got, count > 0 ? count : 0);
    if (!ok) {
        put(", want ");
        put_hex(want, want_count);
    }
    end_line();
}

/* On x86 every call is made between two readings of the stack pointer. The compiler pushes
 * the arguments and, for __stdcall, leaves their removal to the callee; a DLL that did not
 * remove them (or removed too many) leaves the stack pointer moved by that many bytes. */
#if defined(_M_IX86)
#define STACK_POINTER(into) __asm__ volatile("movl %%esp, %0" : "=r"(into)::"memory")
#define CALL(what, statement)                \
    do {                                     \
        unsigned long before_, after_;       \
        STACK_POINTER(before_);              \
        statement;                           \
        STACK_POINTER(after_);               \
        expect_stack(what, before_, after_); \
    } while (0)
static void expect_stack(const char* what, unsigned long before, unsigned long after) {
    verdict(before == after, "stack pointer after ");
    put(what);
    put(": moved by ");
    put_int((long)(after - before));
    put(" bytes");
    end_line();
}
#else
#define CALL(what, statement) \
    do {                      \
        statement;            \
    } while (0)
#endif

/* The command line's first argument after the program's name, into buffer. */
static void first_argument(char* buffer, size_type size) {
    const char* p = GetCommandLineA();
    size_type n = 0;
    if (*p == '"') {
        for (++p; *p && *p != '"'; ++p) {
        }
        if (*p) ++p;
    } else {
        while (*p && *p != ' ' && *p != '\t') ++p;
    }
    while (*p == ' ' || *p == '\t') ++p;
    while (*p && *p != ' ' && *p != '\t' && n < size - 1) buffer[n++] = *p++;
    buffer[n] = 0;
}

/* ---- the calls ---------------------------------------------------------------------------- */

static void run(const char* port) {
    /* The request for the data 01 02 and the simulated device's echo of it. */
    static const uint8_t kRequest[] = {0x01, 0x08, 0x00, 0x10, 0x01, 0x02, 0x1A, 0xE5};
    static const uint8_t kEcho[] = {0x01, 0x09, 0x00, 0x10, 0x00, 0x01, 0x02, 0x1B, 0xE4};
    char version[VAKOR_VERSION_SIZE + 1] = {0};
    char value[VAKOR_PARA_SIZE] = {0};
    uint8_t reply[VAKOR_REPLY_SIZE] = {0};
    int32_t handle = 0, result = 0, length = 0;

    CALL("Vakor_GetDllVersion", Vakor_GetDllVersion(version));
    expect_text("Vakor_GetDllVersion", version, "VakorDll 1.0.0");

    CALL("Vakor_OpenSerialPort COM0", result = Vakor_OpenSerialPort("COM0", 9600, VAKOR_PARITY_NONE, VAKOR_STOP_BITS_ONE, 8));
    expect("Vakor_OpenSerialPort COM0", result, VAKOR_E_PORT_NAME);
    CALL("Vakor_OpenSerialPort", handle = Vakor_OpenSerialPort(port, 9600, VAKOR_PARITY_NONE, VAKOR_STOP_BITS_ONE, 8));
    verdict(handle > 0, "Vakor_OpenSerialPort gives a handle: ");
    put_int(handle);
    end_line();
    if (handle <= 0) return;

    CALL("Vakor_GetSerialPortPara", result = Vakor_GetSerialPortPara(handle, "Baud", value));
    expect("Vakor_GetSerialPortPara Baud", result, VAKOR_OK);
    expect_text("Baud", value, "9600");
    CALL("Vakor_SetSerialPortPara", result = Vakor_SetSerialPortPara(handle, "Baud", "19200"));
    expect("Vakor_SetSerialPortPara Baud 19200", result, VAKOR_OK);
    Vakor_GetSerialPortPara(handle, "Baud", value);
    expect_text("Baud after the change", value, "19200");
    expect("Vakor_SetSerialPortPara Frame 8N2", Vakor_SetSerialPortPara(handle, "Frame", "8N2"), VAKOR_OK);
    Vakor_GetSerialPortPara(handle, "Frame", value);
    expect_text("Frame after the change", value, "8N2");
    expect("Vakor_GetSerialPortPara of an unknown name", Vakor_GetSerialPortPara(handle, "baud", value),
           VAKOR_E_PARAMETER);
    expect("Vakor_SetSerialPortPara Timeout 1000", Vakor_SetSerialPortPara(handle, "Timeout", "1000"),
           VAKOR_OK);
    Vakor_GetSerialPortPara(handle, "Timeout", value);
    expect_text("Timeout after the change", value, "1000");

    length = 4;
    CALL("Vakor_PassThroughCmd", result = Vakor_PassThroughCmd(handle, &length, "0102", reply));
    expect("Vakor_PassThroughCmd 0102", result, VAKOR_OK);
    expect_bytes("the reply", reply, length, kEcho, (int32_t)sizeof kEcho);
    length = 2;
    result = Vakor_PassThroughCmd(handle, &length, "EE", reply);
    expect("Vakor_PassThroughCmd EE (the device names its port)", result, VAKOR_OK);
    expect("the device's port number", result == VAKOR_OK && length == 8 ? reply[5] : -1,
           (long)(port[3] - '0'));
    length = 2;
    expect("Vakor_PassThroughCmd A1 (status 5)", Vakor_PassThroughCmd(handle, &length, "A1", reply),
           VAKOR_E_TRANSFER);
    expect("length kept after the failure", length, 2);

    CALL("Vakor_Transmit", result = Vakor_Transmit(handle, kRequest, (uint32_t)sizeof kRequest));
    expect("Vakor_Transmit", result, (long)sizeof kRequest);
    CALL("Vakor_Receive", result = Vakor_Receive(handle, reply, VAKOR_REPLY_SIZE));
    expect_bytes("Vakor_Receive", reply, result, kEcho, (int32_t)sizeof kEcho);

    CALL("Vakor_CloseSerialPort", result = Vakor_CloseSerialPort(handle));
    expect("Vakor_CloseSerialPort", result, VAKOR_OK);
    expect("Vakor_CloseSerialPort again", Vakor_CloseSerialPort(handle), VAKOR_E_INVALID_HANDLE);
}

void caller_main(void) {
    char port[16];
    first_argument(port, sizeof port);
    if (port[0] == 'C' && port[1] == 'O' && port[2] == 'M' && port[3] >= '1' && port[3] <= '9' &&
        port[4] == 0) {
        run(port);
    } else {
        verdict(0, "usage: vakor_msvc_caller.exe COMn (n 1 to 9) ...");
        end_line();
    }
    put_int(passed);
    put(" passed, ");
    put_int(failed);
    put(" failed");
    end_line();
    ExitProcess(failed == 0 && passed > 0 ? 0u : 1u);
}
