/* SPDX-License-Identifier: MIT */
/* A Windows program built against the packaged header and import library: it calls all
 * eight functions, so linking it shows that the import library resolves each of them (on
 * x86 by its __stdcall name). It is only linked, not run. */
#include <VakorDLL.h>
#include <stdio.h>

int main(int argc, char** argv) {
    char version[VAKOR_VERSION_SIZE];
    Vakor_GetDllVersion(version);
    printf("%s\n", version);
    if (argc < 2) return 0;

    const int32_t port = Vakor_OpenSerialPort(argv[1], 9600, VAKOR_PARITY_NONE, VAKOR_STOP_BITS_ONE, 8);
    if (port <= 0) return 1;
    char value[VAKOR_PARA_SIZE];
    uint8_t bytes[VAKOR_REPLY_SIZE] = {0x01, 0x02};
    int32_t length = 4;
    int32_t rc = Vakor_GetSerialPortPara(port, "Baud", value);
    rc |= Vakor_SetSerialPortPara(port, "Timeout", "500");
    rc |= Vakor_Transmit(port, bytes, 2) == 2 ? 0 : 1;
    rc |= Vakor_Receive(port, bytes, sizeof bytes) >= 0 ? 0 : 1;
    rc |= Vakor_PassThroughCmd(port, &length, "0102", bytes);
    rc |= Vakor_CloseSerialPort(port);
    return rc == 0 ? 0 : 1;
}
