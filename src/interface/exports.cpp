// SPDX-License-Identifier: MIT
// The exported entry points: argument order and calling convention, and the call trace's
// line, written once the call's work is done.
#include "VakorDLL.h"
#include "interface/trace.hpp"
#include "interface/version.hpp"
#include "port/params.hpp"
#include "port/port.hpp"
#include "protocol/pass_through.hpp"
#include "transfer/transfer.hpp"

namespace trace = vakor::trace;

extern "C" {

VAKOR_API std::int32_t VAKOR_CALL Vakor_OpenSerialPort(const char* name, std::uint32_t baud_rate,
                                                       std::uint8_t parity, std::uint8_t stop_bits,
                                                       std::uint8_t data_bits) {
    // Taken before the work starts and handed to the trace afterwards; the other entry points keep
    // the same order.
    const trace::Start start = trace::begin();
    // A positive result is ambiguous: it can be a port handle or a platform error number passed
    // through. The flag carries the difference to the trace, while the caller gets the number
    // alone.
    bool failed = false;
    const std::int32_t result = vakor::open_serial_port(name, baud_rate, parity, stop_bits, data_bits, &failed);
    // The result is already fixed in a local, so writing the trace line cannot change what the
    // caller receives.
    if (start.on()) trace::after_open(start, name, baud_rate, parity, stop_bits, data_bits, result, failed);
    return result;
}

VAKOR_API std::int32_t VAKOR_CALL Vakor_CloseSerialPort(std::int32_t port) {
    const trace::Start start = trace::begin();
    const std::int32_t result = vakor::close_serial_port(port);
    // After a successful close the handle is no longer valid, so port can serve here only as a
    // number to report.
    if (start.on()) trace::after_close(start, port, result);
    return result;
}

VAKOR_API std::int32_t VAKOR_CALL Vakor_GetSerialPortPara(std::int32_t port, const char* name, char* value) {
    const trace::Start start = trace::begin();
    const std::int32_t result = vakor::get_port_parameter(port, name, value);
    // value is an output buffer, so it can be traced only after the call has filled it. The result
    // goes with it because a failed call may have left no text there.
    if (start.on()) trace::after_get(start, port, name, value, result);
    return result;
}

VAKOR_API std::int32_t VAKOR_CALL Vakor_SetSerialPortPara(std::int32_t port, const char* name,
                                                          const char* value) {
    const trace::Start start = trace::begin();
    const std::int32_t result = vakor::set_port_parameter(port, name, value);
    if (start.on()) trace::after_set(start, port, name, value, result);
    return result;
}

VAKOR_API std::int32_t VAKOR_CALL Vakor_Transmit(std::int32_t port, const std::uint8_t* data,
                                                 std::uint32_t count) {
    const trace::Start start = trace::begin();
    const std::int32_t result = vakor::transmit(port, data, count);
    if (start.on()) trace::after_transmit(start, port, data, count, result);
    return result;
}

VAKOR_API std::int32_t VAKOR_CALL Vakor_Receive(std::int32_t port, std::uint8_t* buffer,
                                                std::uint32_t capacity) {
    const trace::Start start = trace::begin();
    // As with opening, a positive result alone does not settle the outcome: 31 could be 31 bytes
    // received or platform error 31.
    bool failed = false;
    const std::int32_t result = vakor::receive(port, buffer, capacity, &failed);
    if (start.on()) trace::after_receive(start, port, buffer, capacity, result, failed);
    return result;
}

VAKOR_API std::int32_t VAKOR_CALL Vakor_PassThroughCmd(std::int32_t port, std::int32_t* length,
                                                       const char* command, std::uint8_t* reply) {
    const trace::Start start = trace::begin();
    // With the trace off the call goes straight through, and no record is built or filled.
    if (!start.on()) return vakor::pass_through(port, length, command, reply);
    // The protocol code fills the record in as it goes: the request, and the raw reply
    // whatever its checks find.
    const std::int32_t length_in = length != nullptr ? *length : 0;
    vakor::PassThroughRecord record;
    const std::int32_t result = vakor::pass_through(port, length, command, reply, &record);
    // *length is both input and output. For the command "0102" it arrives as 4, and a success has
    // by now replaced it with the reply's length, so the copy taken beforehand is the only source
    // of the command's length.
    trace::after_pass_through(start, port, length, length_in, command, record, result);
    return result;
}

VAKOR_API void VAKOR_CALL Vakor_GetDllVersion(char* buffer) {
    const trace::Start start = trace::begin();
    vakor::get_dll_version(buffer);
    // There is no result code to report here, so the trace gets only the buffer, which must
    // already hold the version text.
    if (start.on()) trace::after_version(start, buffer);
}

}  // extern "C"
