// The port name check, in a file of its own: the mapping reader uses it too, also where it
// is linked into the vakor tool without the rest of the port code.
#include "port/decimal.hpp"
#include "port/port.hpp"

namespace vakor {

namespace {
constexpr std::int32_t kFirstPort = 1;
constexpr std::int32_t kLastPort = 256;
}  // namespace

bool is_valid_port_name(const char* name) {
    if (name == nullptr || name[0] != 'C' || name[1] != 'O' || name[2] != 'M') return false;
    const Decimal number = read_decimal(name + 3);
    if (number.overflow) return false;
    const auto n = static_cast<std::int32_t>(number.value);
    return n >= kFirstPort && n <= kLastPort;
}

}  // namespace vakor
