// SPDX-License-Identifier: MIT
// When a reply read may end before its quiet gap: the reply's own length field says so.
//
// A reply is at least 5 bytes, and bytes 1 and 2 (low byte first) give its whole length,
// read as a signed 16-bit number as the reply check reads it. A leaf: the mapped ports'
// transports use it, and it knows nothing of check bytes or status.
#pragma once

#include <cstdint>

namespace vakor {

inline constexpr std::uint32_t kShortestReply = 5;
inline constexpr std::uint32_t kLongestReply = 255;

// True once the bytes read settle the reply's length check, so that no byte still to come
// can change how it is judged: exactly as many bytes as a length of 5..255 says (a whole
// reply), or a length field no reply can have (below 5, above 255), once 5 bytes are in.
// False while a reply is still short, and for more bytes than its length field: those are
// left to the quiet gap, as every receive is.
constexpr bool reply_read_can_end(const std::uint8_t* bytes, std::uint32_t done) {
    if (done < kShortestReply) return false;
    const auto length = static_cast<std::int16_t>(bytes[1] | bytes[2] << 8);
    if (length < static_cast<std::int32_t>(kShortestReply) ||
        length > static_cast<std::int32_t>(kLongestReply)) {
        return true;
    }
    return done == static_cast<std::uint32_t>(length);
}

}  // namespace vakor
