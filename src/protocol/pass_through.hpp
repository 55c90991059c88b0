// SPDX-License-Identifier: MIT
// The pass-through command: hex text out as a request packet, the checked reply back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/packet.hpp"

namespace vakor {

// What one pass-through put on the line and got back, whatever its result: filled in for a
// caller that asks (the call trace), so that a reply that failed a check can still be seen.
struct PassThroughRecord {
    std::uint8_t request[kPacketBufferSize];
    std::size_t request_size;  // 0: no request was built (the arguments were refused)
    std::int32_t transmitted;  // the transmit's result
    std::uint8_t reply[kPacketBufferSize];
    std::int32_t received;  // the receive's result; reply holds that many bytes when 1..255
    bool receive_failed;    // the receive's result is a failure (an error number, not a count)
};

// Returns 0 with *length set to the reply's length and the reply copied into reply (all of
// its bytes, nothing beyond), or a negative result code with *length and reply untouched.
// With a record, the request and the raw reply are copied into it as well.
std::int32_t pass_through(std::int32_t port, std::int32_t* length, const char* command, std::uint8_t* reply,
                          PassThroughRecord* record = nullptr);

}  // namespace vakor
