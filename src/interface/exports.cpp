// The exported entry points: argument order and calling convention, nothing more.
#include "VakorDLL.h"
#include "interface/version.hpp"
#include "port/port.hpp"

extern "C" {

VAKOR_API std::int32_t VAKOR_CALL Vakor_OpenSerialPort(const char* name, std::uint32_t baud_rate,
                                                       std::uint8_t parity, std::uint8_t stop_bits,
                                                       std::uint8_t data_bits) {
    return vakor::open_serial_port(name, baud_rate, parity, stop_bits, data_bits);
}

VAKOR_API std::int32_t VAKOR_CALL Vakor_CloseSerialPort(std::int32_t port) {
    return vakor::close_serial_port(port);
}

VAKOR_API void VAKOR_CALL Vakor_GetDllVersion(char* buffer) { vakor::get_dll_version(buffer); }

}  // extern "C"
