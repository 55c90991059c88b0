// SPDX-License-Identifier: MIT
#include "platform/posix/names.hpp"

#include <cstdlib>
#include <cstring>

namespace vakor::posix {

namespace {

// Appends text to path at *used; false when it does not fit (with its NUL).
bool append(char* path, std::size_t size, std::size_t* used, const char* text, std::size_t length) {
    // The strict bound keeps a byte for the NUL; *used stays below size, so the subtraction cannot
    // wrap.
    if (length >= size - *used) return false;
    std::memcpy(path + *used, text, length);
    *used += length;
    path[*used] = '\0';
    return true;
}

// The n of an exact "COM<n>", or 0.
unsigned com_number(const char* name) {
    if (std::strncmp(name, "COM", 3) != 0) return 0;
    const char* digits = name + 3;
    if (digits[0] < '1' || digits[0] > '9') return 0;  // no digit, a sign or a leading zero
    unsigned n = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        // Stopping at a fourth digit keeps n at 999 or less, so it cannot overflow.
        if (*p < '0' || *p > '9' || p - digits >= 3) return 0;
        n = n * 10 + static_cast<unsigned>(*p - '0');
    }
    return n <= 256 ? n : 0;
}

}  // namespace

bool resolve_port_name(const char* name, char* path, std::size_t size) {
    if (name == nullptr || size == 0 || std::strchr(name, '/') != nullptr) return false;
    path[0] = '\0';
    std::size_t used = 0;
    if (const char* dir = std::getenv("VAKOR_COM_DIR"); dir != nullptr) {
        const std::size_t name_length = std::strlen(name);
        // A later append can fail after an earlier one succeeded, so path may hold a partial
        // result when this returns false.
        return name_length > 0 && append(path, size, &used, dir, std::strlen(dir)) &&
               append(path, size, &used, "/", 1) && append(path, size, &used, name, name_length);
    }
    const unsigned n = com_number(name);
    if (n == 0) return false;
    char number[4] = {};
    unsigned value = n - 1;
    int digits = value >= 100 ? 3 : value >= 10 ? 2 : 1;
    // Fills from the last digit back: COM256 gives value 255 and "255", COM1 gives 0 and still one
    // digit.
    for (int i = digits - 1; i >= 0; --i, value /= 10) number[i] = static_cast<char>('0' + value % 10);
    return append(path, size, &used, "/dev/ttyS", 9) &&
           append(path, size, &used, number, static_cast<std::size_t>(digits));
}

}  // namespace vakor::posix
