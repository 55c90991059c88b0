// SPDX-License-Identifier: MIT
#include "port/params.hpp"

#include <cstring>

#include "VakorDLL.h"
#include "common/decimal.hpp"
#include "interface/errors.hpp"
#include "platform/platform.hpp"
#include "port/frame.hpp"
#include "transfer/transfer.hpp"

namespace vakor {

using namespace sys;

namespace {

enum class Parameter { Baud, Frame, Timeout, Unknown };

// Names are compared exactly, in this order.
Parameter parameter_named(const char* name) {
    if (std::strcmp(name, "Baud") == 0) return Parameter::Baud;
    if (std::strcmp(name, "Frame") == 0) return Parameter::Frame;
    if (std::strcmp(name, "Timeout") == 0) return Parameter::Timeout;
    return Parameter::Unknown;
}

}  // namespace

std::int32_t get_port_parameter(std::int32_t port, const char* name, char* value) {
    if (name == nullptr || value == nullptr) return VAKOR_E_ARGUMENT;

    // Every name needs a valid port, "Timeout" included, though it is not the port's.
    DCB dcb{};
    // GetCommState requires DCBlength to be filled in beforehand.
    dcb.DCBlength = sizeof dcb;
    if (!sys::GetCommState(handle_from_int(port), &dcb)) return MapSystemError();

    switch (parameter_named(name)) {
        case Parameter::Baud:
            format_decimal(static_cast<std::int32_t>(dcb.BaudRate), value);
            return VAKOR_OK;
        case Parameter::Frame:
            format_frame(Frame{dcb.ByteSize, dcb.Parity, dcb.StopBits}, value);
            return VAKOR_OK;
        case Parameter::Timeout:
            format_decimal(receive_timeout(), value);
            return VAKOR_OK;
        case Parameter::Unknown:
            break;
    }
    // Reached only for an unknown name, with value still unwritten.
    return VAKOR_E_PARAMETER;
}

std::int32_t set_port_parameter(std::int32_t port_value, const char* name, const char* value) {
    if (name == nullptr || value == nullptr) return VAKOR_E_ARGUMENT;

    HANDLE port = handle_from_int(port_value);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // The block must hold the current settings before the switch, since SetCommState applies all
    // of it and the fields left alone would otherwise be sent as zeros.
    if (!sys::GetCommState(port, &dcb)) return MapSystemError();

    switch (parameter_named(name)) {
        case Parameter::Baud:
            dcb.BaudRate = read_decimal(value).value;
            break;
        case Parameter::Frame: {
            Frame frame{};
            // "7E2" gives byte size 7, parity 2 and stop code 2. A refused text returns before
            // SetCommState, so the port keeps its settings.
            if (!parse_frame(value, &frame)) return VAKOR_E_PARAMETER;
            dcb.ByteSize = frame.byte_size;
            dcb.Parity = frame.parity;
            dcb.StopBits = frame.stop_bits;
            break;
        }
        case Parameter::Timeout:
            // The process-wide receive timeout: the line settings read above stay as they are.
            set_receive_timeout(static_cast<std::uint16_t>(read_decimal(value).value & 0xFFFFu));
            return VAKOR_OK;
        case Parameter::Unknown:
            return VAKOR_E_PARAMETER;
    }
    // A refusal is reported as such, not through the platform's error.
    return sys::SetCommState(port, &dcb) ? VAKOR_OK : VAKOR_E_SETTINGS;
}

}  // namespace vakor
