/* SPDX-License-Identifier: MIT */
/* VakorDLL.h as old and new Visual C++ compilers read it (clang for the MSVC targets with
 * -fms-compatibility-version, check-msvc-header.sh): it compiles, in C and C++, and its
 * integer types and declarations are what the DLL exports. EXPECTED_MSC_VER is the version
 * the compiler was told to be. */
#include "VakorDLL.h"

#if !defined(_MSC_VER) || _MSC_VER != EXPECTED_MSC_VER
#error "the compiler does not present itself as the Visual C++ version asked for"
#endif

/* A negative array size stops the compile: C89 has no static_assert. */
#define CHECK(name, condition) typedef char name[(condition) ? 1 : -1]
CHECK(int32_is_4_bytes, sizeof(int32_t) == 4);
CHECK(int32_is_signed, (int32_t)-1 < 0);
CHECK(uint32_is_4_bytes, sizeof(uint32_t) == 4);
CHECK(uint32_is_unsigned, (uint32_t)-1 > 0);
CHECK(uint8_is_1_byte, sizeof(uint8_t) == 1);
CHECK(uint8_is_unsigned, (uint8_t)-1 == 255);
/* The parity and stop-bits codes, as Vakor_OpenSerialPort and the DCB take them. */
CHECK(parity_codes, VAKOR_PARITY_NONE == 0 && VAKOR_PARITY_ODD == 1 && VAKOR_PARITY_EVEN == 2 &&
                        VAKOR_PARITY_MARK == 3 && VAKOR_PARITY_SPACE == 4);
CHECK(stop_bits_codes, VAKOR_STOP_BITS_ONE == 0 && VAKOR_STOP_BITS_ONE_AND_HALF == 1 && VAKOR_STOP_BITS_TWO == 2);
CHECK(codes_fit_a_byte, (uint8_t)VAKOR_PARITY_SPACE == 4 && (uint8_t)VAKOR_STOP_BITS_TWO == 2);

/* The convention the DLL's functions have, written out rather than taken from VAKOR_CALL. */
#if defined(_M_IX86)
#define EXPECTED_CALL __stdcall
#else
#define EXPECTED_CALL
#endif

/* Each function's address fits a pointer of the exported type: a different argument type,
 * result or calling convention is an error (C++) or a diagnostic made an error (C). */
int take_addresses(void);
int take_addresses(void) {
    int32_t(EXPECTED_CALL * open_port)(const char*, uint32_t, uint8_t, uint8_t, uint8_t) =
        Vakor_OpenSerialPort;
    int32_t(EXPECTED_CALL * close_port)(int32_t) = Vakor_CloseSerialPort;
    int32_t(EXPECTED_CALL * get_para)(int32_t, const char*, char*) = Vakor_GetSerialPortPara;
    int32_t(EXPECTED_CALL * set_para)(int32_t, const char*, const char*) = Vakor_SetSerialPortPara;
    int32_t(EXPECTED_CALL * transmit)(int32_t, const uint8_t*, uint32_t) = Vakor_Transmit;
    int32_t(EXPECTED_CALL * receive)(int32_t, uint8_t*, uint32_t) = Vakor_Receive;
    int32_t(EXPECTED_CALL * pass_through)(int32_t, int32_t*, const char*, uint8_t*) = Vakor_PassThroughCmd;
    void(EXPECTED_CALL * version)(char*) = Vakor_GetDllVersion;
    return open_port != 0 && close_port != 0 && get_para != 0 && set_para != 0 && transmit != 0 &&
           receive != 0 && pass_through != 0 && version != 0;
}
