/* SPDX-License-Identifier: MIT */
/*
 * VakorDLL: serial-port access to an access-control device.
 *
 * Every function but Vakor_GetDllVersion returns a signed 32-bit result: a port
 * handle, a byte count or 0 on success, one of the negative VAKOR_E_* codes
 * below, or a platform error number passed through as a positive value.
 */
#ifndef VAKORDLL_H
#define VAKORDLL_H

#if defined(_MSC_VER) && _MSC_VER < 1600
/* Visual C++ 6 to 2008 have no <stdint.h>: the three types the functions use, as later
 * versions' <stdint.h> defines them (int is 32 bits on every Windows target). */
typedef int int32_t;
typedef unsigned int uint32_t;
typedef unsigned char uint8_t;
#else
#include <stdint.h>
#endif

#if defined(_WIN32)
#if defined(VAKOR_BUILDING_LIBRARY)
#define VAKOR_API /* exported through the module definition file */
#elif defined(VAKOR_STATIC)
#define VAKOR_API
#else
#define VAKOR_API __declspec(dllimport)
#endif
#if defined(_M_IX86) || defined(__i386__)
#define VAKOR_CALL __stdcall
#else
#define VAKOR_CALL
#endif
#else
#define VAKOR_API __attribute__((visibility("default")))
#define VAKOR_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: 0 or more is success; each negative code has one meaning per function. */
/* Success; handles and byte counts are positive. */
#define VAKOR_OK 0
/* Reply has a wrong start byte or wrong check bytes. */
#define VAKOR_E_REPLY_CHECK (-1001)
/* A required pointer is missing, or the command length is out of range. */
#define VAKOR_E_ARGUMENT (-1002)
/* The platform reports an invalid handle. */
#define VAKOR_E_INVALID_HANDLE (-1020)
/* No data within the receive timeout, the wait failed, or a write ran past its bound. */
#define VAKOR_E_TIMEOUT (-1030)
/* Transmit: data pointer missing; pass-through: the request could not be sent. */
#define VAKOR_E_SEND (-1031)
/* Pass-through: no reply was received. */
#define VAKOR_E_NO_REPLY (-1032)
/* The port is missing or already in use. */
#define VAKOR_E_PORT_UNAVAILABLE (-1033)
/* The receive buffer could not be purged. */
#define VAKOR_E_PURGE_RX (-1034)
/* The transmit buffer could not be purged. */
#define VAKOR_E_PURGE_TX (-1035)
/* The platform reports an invalid parameter. */
#define VAKOR_E_INVALID_PARAMETER (-1036)
/* Unknown parameter name or malformed value; receive: buffer pointer missing. */
#define VAKOR_E_PARAMETER (-1050)
/* The platform refused the new line settings; transmit: count 0xFFFFFFFF. */
#define VAKOR_E_SETTINGS (-1051)
/* The port name is not "COM" followed by a number from 1 to 256. */
#define VAKOR_E_PORT_NAME (-1053)
/* The reply's length field disagrees with the bytes received. */
#define VAKOR_E_REPLY_LENGTH (-1055)
/* Event or transfer could not be set up; pass-through: nonzero device status. */
#define VAKOR_E_TRANSFER (-1100)

/* The version text "VakorDll 1.0.0" with its NUL: 15 bytes. */
#define VAKOR_VERSION_SIZE 15
/* Buffer size for Vakor_GetSerialPortPara values. */
#define VAKOR_PARA_SIZE 12
/* Size of the reply buffer of Vakor_PassThroughCmd. */
#define VAKOR_REPLY_SIZE 255
/* Longest command text of Vakor_PassThroughCmd, in characters. */
#define VAKOR_COMMAND_MAX 498

/* Parity codes of Vakor_OpenSerialPort (the letters of the Frame parameter: N O E M S). */
#define VAKOR_PARITY_NONE 0
#define VAKOR_PARITY_ODD 1
#define VAKOR_PARITY_EVEN 2
#define VAKOR_PARITY_MARK 3
#define VAKOR_PARITY_SPACE 4
/* Stop-bits codes of Vakor_OpenSerialPort (Frame: 1, 1.5, 2); one and a half only with 5 data bits. */
#define VAKOR_STOP_BITS_ONE 0
#define VAKOR_STOP_BITS_ONE_AND_HALF 1
#define VAKOR_STOP_BITS_TWO 2

/* Opens "COM1".."COM256" with the given line settings; returns a port handle. */
VAKOR_API int32_t VAKOR_CALL Vakor_OpenSerialPort(const char* name, uint32_t baud_rate, uint8_t parity,
                                                  uint8_t stop_bits, uint8_t data_bits);
/* Closes a port handle; 0 on success. */
VAKOR_API int32_t VAKOR_CALL Vakor_CloseSerialPort(int32_t port);
/* Reads "Baud", "Frame" or "Timeout" as text into a buffer of VAKOR_PARA_SIZE bytes. */
VAKOR_API int32_t VAKOR_CALL Vakor_GetSerialPortPara(int32_t port, const char* name, char* value);
/* Changes "Baud", "Frame" or "Timeout" from text. */
VAKOR_API int32_t VAKOR_CALL Vakor_SetSerialPortPara(int32_t port, const char* name, const char* value);
/* Purges both line buffers, then sends count bytes; returns the count written. */
VAKOR_API int32_t VAKOR_CALL Vakor_Transmit(int32_t port, const uint8_t* data, uint32_t count);
/* Receives up to capacity bytes within the receive timeout; returns the count read. */
VAKOR_API int32_t VAKOR_CALL Vakor_Receive(int32_t port, uint8_t* buffer, uint32_t capacity);
/* Sends a hex command text of *length characters as a device packet and checks the reply.
 * On success *length becomes the reply's length and the reply is copied into reply
 * (VAKOR_REPLY_SIZE bytes). */
VAKOR_API int32_t VAKOR_CALL Vakor_PassThroughCmd(int32_t port, int32_t* length, const char* command,
                                                  uint8_t* reply);
/* Copies the version text with its NUL into buffer (VAKOR_VERSION_SIZE bytes). */
VAKOR_API void VAKOR_CALL Vakor_GetDllVersion(char* buffer);

#ifdef __cplusplus
}
#endif

#endif /* VAKORDLL_H */
