// The pass-through command: hex text out as a request packet, the checked reply back.
#pragma once

#include <cstdint>

namespace vakor {

// Returns 0 with *length set to the reply's length and the reply copied into reply (all of
// its bytes, nothing beyond), or a negative result code with *length and reply untouched.
std::int32_t pass_through(std::int32_t port, std::int32_t* length, const char* command, std::uint8_t* reply);

}  // namespace vakor
