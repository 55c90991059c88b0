/* SPDX-License-Identifier: MIT */
/*
 * A stand-in for libVakorDLL that returns, from every function, the number in the environment
 * variable VAKOR_FAKE_RESULT (0 when unset), read at each call. The module's tests load it to
 * show how the module takes results that the real library gives only in rare failures: a 0 or
 * negative handle, a count above the one asked for, a positive platform error number.
 */
#include <stdlib.h>
#include <string.h>

#include "VakorDLL.h"

static int32_t fake_result(void) {
    const char* text = getenv("VAKOR_FAKE_RESULT");
    return text != NULL ? (int32_t)strtol(text, NULL, 10) : 0;
}

int32_t Vakor_OpenSerialPort(const char* name, uint32_t baud_rate, uint8_t parity, uint8_t stop_bits,
                             uint8_t data_bits) {
    (void)name, (void)baud_rate, (void)parity, (void)stop_bits, (void)data_bits;
    return fake_result();
}

int32_t Vakor_CloseSerialPort(int32_t port) {
    (void)port;
    return fake_result();
}

int32_t Vakor_GetSerialPortPara(int32_t port, const char* name, char* value) {
    (void)port, (void)name;
    strcpy(value, "2500");
    return fake_result();
}

int32_t Vakor_SetSerialPortPara(int32_t port, const char* name, const char* value) {
    (void)port, (void)name, (void)value;
    return fake_result();
}

int32_t Vakor_Transmit(int32_t port, const uint8_t* data, uint32_t count) {
    (void)port, (void)data, (void)count;
    return fake_result();
}

/* Fills the whole buffer, so that the module must cut it to the count. */
int32_t Vakor_Receive(int32_t port, uint8_t* buffer, uint32_t capacity) {
    (void)port;
    memset(buffer, 0xA5, capacity);
    return fake_result();
}

/* On success the reply 01 07 00 10 00 16 E9 (status 0, no data). */
int32_t Vakor_PassThroughCmd(int32_t port, int32_t* length, const char* command, uint8_t* reply) {
    static const uint8_t ok[] = {0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE9};
    const int32_t result = fake_result();
    (void)port, (void)command;
    if (result == 0) {
        memcpy(reply, ok, sizeof ok);
        *length = (int32_t)sizeof ok;
    }
    return result;
}

void Vakor_GetDllVersion(char* buffer) {
    strcpy(buffer, "VakorDll fake");
}
