/* SPDX-License-Identifier: MIT */
/* A C program that uses VakorDLL the way a Windows C caller does: it declares the eight
 * functions itself, __stdcall, and links against the import library (on 32-bit Windows
 * that takes the decorated names _Name@N, which only the stdcall import library has).
 * On i686 it also checks that each export removes its own arguments from the stack.
 * c_caller_header.c makes the same calls through VakorDLL.h (dllimport).
 * Needs no device: every call takes a path that ends before the port is touched, or
 * one the system refuses. Prints "N passed, M failed". */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define CALLER_API __stdcall

int32_t CALLER_API Vakor_OpenSerialPort(const char* name, uint32_t baud_rate, uint8_t parity,
                                        uint8_t stop_bits, uint8_t data_bits);
int32_t CALLER_API Vakor_CloseSerialPort(int32_t port);
int32_t CALLER_API Vakor_GetSerialPortPara(int32_t port, const char* name, char* value);
int32_t CALLER_API Vakor_SetSerialPortPara(int32_t port, const char* name, const char* value);
int32_t CALLER_API Vakor_Transmit(int32_t port, const uint8_t* data, uint32_t count);
int32_t CALLER_API Vakor_Receive(int32_t port, uint8_t* buffer, uint32_t capacity);
int32_t CALLER_API Vakor_PassThroughCmd(int32_t port, int32_t* length, const char* command, uint8_t* reply);
void CALLER_API Vakor_GetDllVersion(char* buffer);

int header_calls(int* passed, int* failed); /* c_caller_header.c */

#if defined(__i386__)
typedef void (*AnyFunction)(void);

/* Calls fn with `count` arguments of 0 (every export takes that path without touching a
 * port) and returns how many bytes of them are still on the stack after it returned:
 * 0 when fn is __stdcall (the callee removes its arguments), 4 * count when it is not. */
static int left_on_stack(AnyFunction fn, unsigned count) {
    int left;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "1: pushl $0\n\t"
        "loop 1b\n\t"
        "call *%[fn]\n\t"
        "movl %%esi, %[left]\n\t"
        "subl %%esp, %[left]\n\t"
        "movl %%esi, %%esp\n\t"
        : [left] "=a"(left), "+c"(count)
        : [fn] "D"(fn)
        : "edx", "esi", "memory", "cc");
    return left;
}
#endif

static int passed = 0;
static int failed = 0;

static void expect(const char* what, long got, long want) {
    if (got == want) {
        ++passed;
        printf("ok   %s\n", what);
    } else {
        ++failed;
        printf("FAIL %s: got %ld, want %ld\n", what, got, want);
    }
}

int main(void) {
    char version[32];
    char value[12] = "";
    uint8_t buffer[255];
    int32_t length = 2;

    memset(version, 0, sizeof version);
    Vakor_GetDllVersion(version);
    expect("version text", strcmp(version, "VakorDll 1.0.0"), 0);
    expect("open COM0", Vakor_OpenSerialPort("COM0", 9600, 0, 0, 8), -1053);
    expect("close an invalid handle", Vakor_CloseSerialPort(0), -1020);
    expect("get without a name", Vakor_GetSerialPortPara(0, NULL, value), -1002);
    expect("set without a value", Vakor_SetSerialPortPara(0, "Baud", NULL), -1002);
    expect("transmit without data", Vakor_Transmit(0, NULL, 1), -1031);
    expect("receive without a buffer", Vakor_Receive(0, NULL, 1), -1050);
    expect("pass-through without a length", Vakor_PassThroughCmd(0, NULL, "00", buffer), -1002);
    length = 499;
    expect("pass-through length 499", Vakor_PassThroughCmd(0, &length, "00", buffer), -1002);
    length = 2;
    expect("pass-through on an invalid handle", Vakor_PassThroughCmd(0, &length, "00", buffer), -1031);
    expect("length kept after a failure", length, 2);
    header_calls(&passed, &failed);

#if defined(__i386__)
    {
        /* Each export removes its own arguments from the stack: the __stdcall convention. */
        static const struct {
            const char* name;
            AnyFunction fn;
            unsigned count;
        } exports[] = {
            {"Vakor_CloseSerialPort", (AnyFunction)Vakor_CloseSerialPort, 1},
            {"Vakor_GetDllVersion", (AnyFunction)Vakor_GetDllVersion, 1},
            {"Vakor_GetSerialPortPara", (AnyFunction)Vakor_GetSerialPortPara, 3},
            {"Vakor_OpenSerialPort", (AnyFunction)Vakor_OpenSerialPort, 5},
            {"Vakor_PassThroughCmd", (AnyFunction)Vakor_PassThroughCmd, 4},
            {"Vakor_Receive", (AnyFunction)Vakor_Receive, 3},
            {"Vakor_SetSerialPortPara", (AnyFunction)Vakor_SetSerialPortPara, 3},
            {"Vakor_Transmit", (AnyFunction)Vakor_Transmit, 3},
        };
        char what[80];
        size_t i;
        for (i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
            snprintf(what, sizeof what, "%s removes its arguments (bytes left)", exports[i].name);
            expect(what, left_on_stack(exports[i].fn, exports[i].count), 0);
        }
    }
#endif

    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}
