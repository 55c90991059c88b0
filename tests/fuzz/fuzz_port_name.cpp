// SPDX-License-Identifier: MIT
// The port name check, against a reference model.
//
// Input: arbitrary bytes, read as text up to the first NUL and passed as an exactly sized heap
// copy. A name is valid when it starts with "COM" and the text after it reads, as the C
// library's strtoll reads decimal text in the C locale, as a number from 1 to 256. strtoll
// saturates where read_decimal wraps, so an overflowing number can never pass either way.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/port_name.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    std::unique_ptr<char[]> copy(new char[name.size() + 1]);
    std::memcpy(copy.get(), name.c_str(), name.size() + 1);

    bool expected = false;
    if (name.compare(0, 3, "COM") == 0) {
        const long long number = std::strtoll(name.c_str() + 3, nullptr, 10);
        expected = number >= 1 && number <= 256;
    }
    FUZZ_CHECK(vakor::is_valid_port_name(copy.get()) == expected);
    return 0;
}
