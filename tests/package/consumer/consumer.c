/* SPDX-License-Identifier: MIT */
/* A program built against an installed VakorDLL (its header and shared library only): the
 * version text, then one pass-through exchange with vakor-sim on the port named by argv[1]
 * (VAKOR_COM_DIR points at the simulator's link). Prints "consumer: PASS" when every step
 * gave what the library promises. */
#include <VakorDLL.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void expect(int ok, const char* what) {
    if (!ok) {
        printf("consumer: FAIL %s\n", what);
        ++failures;
    }
}

int main(int argc, char** argv) {
    const char* port_name = argc > 1 ? argv[1] : "COM1";

    char version[VAKOR_VERSION_SIZE + 1];
    memset(version, 'x', sizeof version);
    Vakor_GetDllVersion(version);
    printf("consumer: version '%s'\n", version);
    expect(strcmp(version, "VakorDll 1.0.0") == 0, "version text");
    expect(version[VAKOR_VERSION_SIZE] == 'x', "version writes 15 bytes only");

    const int32_t port = Vakor_OpenSerialPort(port_name, 9600, VAKOR_PARITY_NONE, VAKOR_STOP_BITS_ONE, 8);
    printf("consumer: open %s -> %d\n", port_name, (int)port);
    expect(port > 0, "open the simulator's port");
    if (port <= 0) return 1;

    char baud[VAKOR_PARA_SIZE];
    expect(Vakor_GetSerialPortPara(port, "Baud", baud) == VAKOR_OK, "get Baud");
    expect(strcmp(baud, "9600") == 0, "Baud reads back 9600");

    /* The simulator answers 01 LL LL 10 00 <data> A B: status 0 and the data echoed. */
    int32_t length = 4;
    uint8_t reply[VAKOR_REPLY_SIZE];
    memset(reply, 0xEE, sizeof reply);
    const int32_t rc = Vakor_PassThroughCmd(port, &length, "0102", reply);
    printf("consumer: pass-through 0102 -> %d, length %d, reply", (int)rc, (int)length);
    for (int32_t i = 0; i < length && i < VAKOR_REPLY_SIZE; ++i) printf(" %02X", reply[i]);
    printf("\n");
    expect(rc == VAKOR_OK, "pass-through result");
    expect(length == 9, "reply length");
    expect(reply[0] == 0x01 && reply[1] == 9 && reply[2] == 0, "reply start byte and length field");
    expect(reply[4] == 0x00, "reply status");
    expect(reply[5] == 0x01 && reply[6] == 0x02, "reply data echoed");

    expect(Vakor_CloseSerialPort(port) == VAKOR_OK, "close");
    expect(Vakor_CloseSerialPort(port) == VAKOR_E_INVALID_HANDLE, "a second close is refused");

    if (failures) {
        printf("consumer: %d checks failed\n", failures);
        return 1;
    }
    printf("consumer: PASS\n");
    return 0;
}
