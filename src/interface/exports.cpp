// The exported entry points: argument order and calling convention, nothing more.
#include "VakorDLL.h"
#include "interface/version.hpp"
#include "port/params.hpp"
#include "port/port.hpp"
#include "protocol/pass_through.hpp"
#include "transfer/transfer.hpp"

extern "C" {

VAKOR_API std::int32_t VAKOR_CALL Vakor_OpenSerialPort(const char* name, std::uint32_t baud_rate,
                                                       std::uint8_t parity, std::uint8_t stop_bits,
                                                       std::uint8_t data_bits) {
    return vakor::open_serial_port(name, baud_rate, parity, stop_bits, data_bits);
}

VAKOR_API std::int32_t VAKOR_CALL Vakor_CloseSerialPort(std::int32_t port) {
    return vakor::close_serial_port(port);
}

VAKOR_API std::int32_t VAKOR_CALL Vakor_GetSerialPortPara(std::int32_t port, const char* name, char* value) {
    return vakor::get_port_parameter(port, name, value);
}

VAKOR_API std::int32_t VAKOR_CALL Vakor_SetSerialPortPara(std::int32_t port, const char* name,
                                                          const char* value) {
    return vakor::set_port_parameter(port, name, value);
}

VAKOR_API std::int32_t VAKOR_CALL Vakor_Transmit(std::int32_t port, const std::uint8_t* data,
                                                 std::uint32_t count) {
    return vakor::transmit(port, data, count);
}

VAKOR_API std::int32_t VAKOR_CALL Vakor_Receive(std::int32_t port, std::uint8_t* buffer,
                                                std::uint32_t capacity) {
    return vakor::receive(port, buffer, capacity);
}

VAKOR_API std::int32_t VAKOR_CALL Vakor_PassThroughCmd(std::int32_t port, std::int32_t* length,
                                                       const char* command, std::uint8_t* reply) {
    return vakor::pass_through(port, length, command, reply);
}

VAKOR_API void VAKOR_CALL Vakor_GetDllVersion(char* buffer) {
    vakor::get_dll_version(buffer);
}

}  // extern "C"
