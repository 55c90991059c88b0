// SPDX-License-Identifier: MIT
// The names, meanings and advice of the library's result codes, and of the platform error
// numbers it passes through: the one table that the library (the call trace), the vakor tool
// and the Python module read. Header only, constexpr, no heap, so that each can use it alone.
//
// Each entry is one line, in this form, so that other languages can read the table as text:
//   {CODE, Operation::WHICH, "NAME", "meaning", "advice"},
// CODE is a decimal number; WHICH is Any, or the one operation for which the code means
// something else (those entries come before the Any entry of their code).
#pragma once

#include <cstdint>

namespace vakor {

// The call a result came from: a few codes mean different things for different calls.
enum class Operation : std::uint8_t { Any, Open, Close, Get, Set, Transmit, Receive, PassThrough };

struct ResultCode {
    std::int32_t code;
    Operation operation;
    const char* name;     // VAKOR_E_... or ERROR_...
    const char* meaning;  // what happened
    const char* advice;   // what to do about it, for the person at the device
};

// clang-format off
inline constexpr ResultCode kResultCodes[] = {
    {0, Operation::Any, "VAKOR_OK", "success (handles and byte counts are positive)", ""},
    {-1001, Operation::Any, "VAKOR_E_REPLY_CHECK", "the reply has a wrong start byte or wrong check bytes", "bytes were corrupted on the line: check that --baud and --frame match the device, the cable and its ground"},
    {-1002, Operation::Any, "VAKOR_E_ARGUMENT", "the command text is longer than 498 characters (or an argument is missing)", "split the command: a request carries at most 249 data bytes (498 hex characters)"},
    {-1020, Operation::Any, "VAKOR_E_INVALID_HANDLE", "the port handle is not open", "the port was closed or never opened; open it again"},
    {-1030, Operation::Transmit, "VAKOR_E_TIMEOUT", "the write did not finish in time", "the line is held back (flow control?): check the cable and the adapter"},
    {-1030, Operation::Any, "VAKOR_E_TIMEOUT", "nothing arrived within the receive timeout", "the device sent nothing: check its power and wiring (TX and RX crossed?), --baud and --frame; raise --timeout for a slow device"},
    {-1031, Operation::Any, "VAKOR_E_SEND", "the request could not be sent", "the line failed while sending: check that the adapter is still attached, then try again"},
    {-1032, Operation::Any, "VAKOR_E_NO_REPLY", "no reply was received", "the device did not answer within the receive timeout: check its power and wiring (TX and RX crossed?), --baud and --frame; raise --timeout for a slow device"},
    {-1033, Operation::Any, "VAKOR_E_PORT_UNAVAILABLE", "the port does not exist or is in use", "check the port name (and the link in VAKOR_COM_DIR), close the other program that holds the port, and check the permissions (the dialout group)"},
    {-1034, Operation::Any, "VAKOR_E_PURGE_RX", "the receive buffer could not be purged", "the line went away: reconnect the adapter and open the port again"},
    {-1035, Operation::Any, "VAKOR_E_PURGE_TX", "the transmit buffer could not be purged", "the line went away: reconnect the adapter and open the port again"},
    {-1036, Operation::Open, "VAKOR_E_INVALID_PARAMETER", "the port refused the line settings", "choose a baud rate and frame that the port supports (--baud, --frame)"},
    {-1036, Operation::Any, "VAKOR_E_INVALID_PARAMETER", "the port refused a parameter", "choose a baud rate and frame that the port supports (--baud, --frame)"},
    {-1050, Operation::Any, "VAKOR_E_PARAMETER", "unknown parameter name or malformed value", "the names are Baud, Frame and Timeout, spelt exactly so; a frame reads like 8N1 or 7E2"},
    {-1051, Operation::Transmit, "VAKOR_E_SETTINGS", "the byte count is 0xFFFFFFFF", "send fewer bytes"},
    {-1051, Operation::Any, "VAKOR_E_SETTINGS", "the port refused the new line settings", "choose a baud rate and frame that the port supports"},
    {-1053, Operation::Any, "VAKOR_E_PORT_NAME", "the port name is not COM1 to COM256", "name the port COM1 to COM256, in upper case"},
    {-1055, Operation::Any, "VAKOR_E_REPLY_LENGTH", "the reply's length field disagrees with the bytes received", "the reply was cut short (a pause of more than 50 ms inside it, a reply over 255 bytes) or garbled (wrong --baud or --frame)"},
    {-1100, Operation::PassThrough, "VAKOR_E_TRANSFER", "the device reported a nonzero status", "the device refused the command: look its status byte (the fifth byte of the raw reply) up in the device's manual"},
    {-1100, Operation::Any, "VAKOR_E_TRANSFER", "the transfer could not be set up", "the system is short of resources: close other programs and try again"},
};

// Platform error numbers that the library passes through as positive results.
inline constexpr ResultCode kPlatformErrors[] = {
    {1, Operation::Any, "ERROR_INVALID_FUNCTION", "the device does not support the operation", "check that the port is a serial port"},
    {2, Operation::Any, "ERROR_FILE_NOT_FOUND", "the device is not there", "reconnect the adapter and open the port again"},
    {4, Operation::Any, "ERROR_TOO_MANY_OPEN_FILES", "the process has too many files open", "close other ports"},
    {5, Operation::Any, "ERROR_ACCESS_DENIED", "the device refused access", "the adapter was removed, or another program holds the port"},
    {6, Operation::Any, "ERROR_INVALID_HANDLE", "the port handle is not open", "the port was closed or never opened; open it again"},
    {8, Operation::Any, "ERROR_NOT_ENOUGH_MEMORY", "the system is out of memory", "close other programs"},
    {21, Operation::Any, "ERROR_NOT_READY", "the device is not ready", "reconnect the adapter and open the port again"},
    {22, Operation::Any, "ERROR_BAD_COMMAND", "the device does not know the command (it was removed)", "reconnect the adapter and open the port again"},
    {31, Operation::Any, "ERROR_GEN_FAILURE", "the device failed", "reconnect the adapter and open the port again"},
    {50, Operation::Any, "ERROR_NOT_SUPPORTED", "the device does not support the request", "choose a baud rate and frame that the port supports"},
    {87, Operation::Any, "ERROR_INVALID_PARAMETER", "the device refused a parameter", "check the arguments of the call"},
    {121, Operation::Any, "ERROR_SEM_TIMEOUT", "the device did not answer the system in time", "reconnect the adapter and open the port again"},
    {433, Operation::Any, "ERROR_NO_SUCH_DEVICE", "the device does not exist (it was removed)", "reconnect the adapter and open the port again"},
    {995, Operation::Any, "ERROR_OPERATION_ABORTED", "the transfer was cancelled", "the port was closed while in use"},
    {996, Operation::Any, "ERROR_IO_INCOMPLETE", "the transfer had not finished", "try the call again"},
    {1117, Operation::Any, "ERROR_IO_DEVICE", "the device reported an I/O error", "reconnect the adapter and open the port again"},
    {1167, Operation::Any, "ERROR_DEVICE_NOT_CONNECTED", "the line went away (device unplugged)", "reconnect the adapter and open the port again"},
    {1460, Operation::Any, "ERROR_TIMEOUT", "the network device server did not answer in time", "check that the server runs and can be reached"},
    {1617, Operation::Any, "ERROR_DEVICE_REMOVED", "the device was removed", "reconnect the adapter and open the port again"},
};
// clang-format on

// The entry for a result of the given operation: zero or negative codes from the library's own
// table, positive ones from the platform errors. Null for a number neither table holds.
constexpr const ResultCode* find_result_code(std::int32_t code, Operation operation) {
    if (code > 0) {
        for (const ResultCode& entry : kPlatformErrors) {
            if (entry.code == code) return &entry;
        }
        return nullptr;
    }
    for (const ResultCode& entry : kResultCodes) {
        if (entry.code == code && (entry.operation == Operation::Any || entry.operation == operation)) {
            return &entry;
        }
    }
    return nullptr;
}

// The name alone ("VAKOR_E_NO_REPLY", "ERROR_GEN_FAILURE"), or null when the number has none.
constexpr const char* result_code_name(std::int32_t code) {
    const ResultCode* entry = find_result_code(code, Operation::Any);
    return entry != nullptr ? entry->name : nullptr;
}

}  // namespace vakor
