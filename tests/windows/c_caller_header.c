/* SPDX-License-Identifier: MIT */
/* The C caller's second half: the same functions through the public header, as dllimport
 * (__imp_ references into the import library). */
#include <stdio.h>
#include <string.h>

#include "VakorDLL.h"

/* Results are compared as long, which holds every int32_t the DLL returns, even where long is 32
   bits. */
static void expect(int* passed, int* failed, const char* what, long got, long want) {
    if (got == want) {
        ++*passed;
        printf("ok   header: %s\n", what);
    } else {
        ++*failed;
        printf("FAIL header: %s: got %ld, want %ld\n", what, got, want);
    }
}

/* Adds to the caller's counters and returns 0 even when checks fail, so failures show only in
   *failed. */
int header_calls(int* passed, int* failed) {
    char version[VAKOR_VERSION_SIZE + 1] = "";
    char value[VAKOR_PARA_SIZE] = "";
    uint8_t buffer[VAKOR_REPLY_SIZE];
    int32_t length = VAKOR_COMMAND_MAX + 1;

    Vakor_GetDllVersion(version);
    /* strcmp gives 0 for equal text; on a mismatch the line prints its nonzero result, not the
       version received. */
    expect(passed, failed, "version text", strcmp(version, "VakorDll 1.0.0"), 0);
    expect(passed, failed, "open com1", Vakor_OpenSerialPort("com1", 9600, VAKOR_PARITY_NONE, VAKOR_STOP_BITS_ONE, 8), VAKOR_E_PORT_NAME);
    expect(passed, failed, "close an invalid handle", Vakor_CloseSerialPort(0), VAKOR_E_INVALID_HANDLE);
    /* Handle 0 is invalid too, yet the argument's code is expected, so the DLL must check
       arguments before the handle. */
    expect(passed, failed, "get without a buffer", Vakor_GetSerialPortPara(0, "Baud", NULL),
           VAKOR_E_ARGUMENT);
    expect(passed, failed, "set without a name", Vakor_SetSerialPortPara(0, NULL, value), VAKOR_E_ARGUMENT);
    expect(passed, failed, "transmit count 0xFFFFFFFF", Vakor_Transmit(0, buffer, 0xFFFFFFFFu),
           VAKOR_E_SETTINGS);
    expect(passed, failed, "receive without a buffer", Vakor_Receive(0, NULL, 1), VAKOR_E_PARAMETER);
    /* The length is one past VAKOR_COMMAND_MAX (498 + 1 = 499) and must be refused, although "00"
       holds only two characters. */
    expect(passed, failed, "pass-through length 499", Vakor_PassThroughCmd(0, &length, "00", buffer),
           VAKOR_E_ARGUMENT);
    return 0;
}
