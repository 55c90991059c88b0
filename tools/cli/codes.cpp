#include "codes.hpp"

#include <array>

#include "VakorDLL.h"

namespace vakor::cli {

namespace {

struct Entry {
    std::int32_t code;
    CodeInfo info;
};

// Meanings as the library's header and README give them; advice for the person at the device.
constexpr std::array kCodes = {
    Entry{VAKOR_E_REPLY_CHECK,
          {"VAKOR_E_REPLY_CHECK", "the reply has a wrong start byte or wrong check bytes",
           "bytes were corrupted on the line: check that --baud and --frame match the device, the cable "
           "and its ground"}},
    Entry{VAKOR_E_ARGUMENT,
          {"VAKOR_E_ARGUMENT", "the command text is longer than 498 characters (or an argument is missing)",
           "split the command: a request carries at most 249 data bytes (498 hex characters)"}},
    Entry{VAKOR_E_INVALID_HANDLE,
          {"VAKOR_E_INVALID_HANDLE", "the port handle is not open",
           "the port was closed or never opened; open it again"}},
    Entry{VAKOR_E_TIMEOUT,
          {"VAKOR_E_TIMEOUT", "nothing arrived within the receive timeout",
           "the device sent nothing: check its power and wiring (TX and RX crossed?), --baud and --frame; "
           "raise --timeout for a slow device"}},
    Entry{VAKOR_E_SEND,
          {"VAKOR_E_SEND", "the request could not be sent",
           "the line failed while sending: check that the adapter is still attached, then try again"}},
    Entry{VAKOR_E_NO_REPLY,
          {"VAKOR_E_NO_REPLY", "no reply was received",
           "the device did not answer within the receive timeout: check its power and wiring (TX and RX "
           "crossed?), --baud and --frame; raise --timeout for a slow device"}},
    Entry{VAKOR_E_PORT_UNAVAILABLE,
          {"VAKOR_E_PORT_UNAVAILABLE", "the port does not exist or is in use",
           "check the port name (and the link in VAKOR_COM_DIR), close the other program that holds the "
           "port, and check the permissions (the dialout group)"}},
    Entry{VAKOR_E_PURGE_RX,
          {"VAKOR_E_PURGE_RX", "the receive buffer could not be purged",
           "the line went away: reconnect the adapter and open the port again"}},
    Entry{VAKOR_E_PURGE_TX,
          {"VAKOR_E_PURGE_TX", "the transmit buffer could not be purged",
           "the line went away: reconnect the adapter and open the port again"}},
    Entry{VAKOR_E_INVALID_PARAMETER,
          {"VAKOR_E_INVALID_PARAMETER", "the port refused a parameter",
           "choose a baud rate and frame that the port supports (--baud, --frame)"}},
    Entry{VAKOR_E_PARAMETER,
          {"VAKOR_E_PARAMETER", "unknown parameter name or malformed value",
           "the names are Baud, Frame and Timeout, spelt exactly so; a frame reads like 8N1 or 7E2"}},
    Entry{VAKOR_E_SETTINGS,
          {"VAKOR_E_SETTINGS", "the port refused the new line settings",
           "choose a baud rate and frame that the port supports"}},
    Entry{VAKOR_E_PORT_NAME,
          {"VAKOR_E_PORT_NAME", "the port name is not COM1 to COM256",
           "name the port COM1 to COM256, in upper case"}},
    Entry{VAKOR_E_REPLY_LENGTH,
          {"VAKOR_E_REPLY_LENGTH", "the reply's length field disagrees with the bytes received",
           "the reply was cut short (a pause of more than 50 ms inside it, a reply over 255 bytes) or "
           "garbled (wrong --baud or --frame)"}},
    Entry{VAKOR_E_TRANSFER,
          {"VAKOR_E_TRANSFER", "the transfer could not be set up",
           "the system is short of resources: close other programs and try again"}},
};

// Platform error numbers that the library passes through as positive results.
constexpr std::array kPlatformErrors = {
    Entry{4, {"ERROR_TOO_MANY_OPEN_FILES", "the process has too many files open", "close other ports"}},
    Entry{8, {"ERROR_NOT_ENOUGH_MEMORY", "the system is out of memory", "close other programs"}},
    Entry{31, {"ERROR_GEN_FAILURE", "the device failed", "reconnect the adapter and open the port again"}},
    Entry{995, {"ERROR_OPERATION_ABORTED", "the transfer was cancelled", "the port was closed while in use"}},
    Entry{1167,
          {"ERROR_DEVICE_NOT_CONNECTED", "the line went away (device unplugged)",
           "reconnect the adapter and open the port again"}},
};

}  // namespace

CodeInfo describe(std::int32_t code, Operation operation) {
    // Codes whose meaning depends on the call that returned them.
    if (operation == Operation::PassThrough && code == VAKOR_E_TRANSFER) {
        return {"VAKOR_E_TRANSFER", "the device reported a nonzero status",
                "the device refused the command: look its status byte (the fifth byte of the raw reply) "
                "up in the device's manual"};
    }
    if (operation == Operation::Transmit && code == VAKOR_E_SETTINGS) {
        return {"VAKOR_E_SETTINGS", "the byte count is 0xFFFFFFFF", "send fewer bytes"};
    }
    if (operation == Operation::Transmit && code == VAKOR_E_TIMEOUT) {
        return {"VAKOR_E_TIMEOUT", "the write did not finish in time",
                "the line is held back (flow control?): check the cable and the adapter"};
    }
    if (operation == Operation::Open && code == VAKOR_E_INVALID_PARAMETER) {
        return {"VAKOR_E_INVALID_PARAMETER", "the port refused the line settings",
                "choose a baud rate and frame that the port supports (--baud, --frame)"};
    }
    for (const auto& entry : kCodes) {
        if (entry.code == code) return entry.info;
    }
    if (code > 0) {
        for (const auto& entry : kPlatformErrors) {
            if (entry.code == code) return entry.info;
        }
        return {"", "a platform error number passed through by the library", ""};
    }
    return {"", "a result code the library does not define", ""};
}

std::string code_line(std::int32_t code, Operation operation) {
    const CodeInfo info = describe(code, operation);
    std::string line;
    if (code > 0) {
        line.append("platform error ").append(std::to_string(code));
        if (!info.name.empty()) line.append(" (").append(info.name).append(")");
    } else if (!info.name.empty()) {
        line.append(info.name).append(" (").append(std::to_string(code)).append(")");
    } else {
        line.append("result ").append(std::to_string(code));
    }
    line.append(": ").append(info.meaning);
    return line;
}

}  // namespace vakor::cli
