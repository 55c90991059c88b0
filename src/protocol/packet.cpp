// SPDX-License-Identifier: MIT
#include "protocol/packet.hpp"

namespace vakor {

CheckBytes ComputePacketChecksum(const std::uint8_t* bytes, std::size_t count) {
    std::uint8_t a = 0;
    for (std::size_t i = 0; i < count; ++i) a = static_cast<std::uint8_t>(a ^ bytes[i]);
    return CheckBytes{a, static_cast<std::uint8_t>(a ^ 0xFFu)};
}

// Reads the last two bytes without testing length, so the caller must rule out short packets
// first.
bool VerifyReplyPacket(const std::uint8_t* packet, std::size_t length) {
    if (packet[0] != kPacketStart) return false;
    const std::uint8_t a = packet[length - 2];
    const std::uint8_t b = packet[length - 1];
    if (static_cast<std::uint8_t>(a ^ b) != 0xFFu) return false;
    const CheckBytes expected = ComputePacketChecksum(packet, length - 2);
    return expected.a == a && expected.b == b;
}

std::uint8_t HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return 0;
}

std::size_t build_request(const char* text, std::int32_t length, std::uint8_t* out) {
    const auto chars = static_cast<std::size_t>(length);
    // Rounds up so that an odd last digit gets its own byte: "ABC" gives 2 data bytes, AB and 0C,
    // and a size of 8.
    const std::size_t data_bytes = (chars + 1) / 2;
    const std::size_t size = data_bytes + kRequestOverhead;

    out[0] = kPacketStart;
    out[1] = static_cast<std::uint8_t>(size);
    out[2] = 0x00;
    out[3] = kCommandCode;
    std::uint8_t* data = out + 4;
    for (std::size_t i = 0; i + 1 < chars; i += 2) {
        data[i / 2] = static_cast<std::uint8_t>(HexDigitValue(text[i]) << 4 | HexDigitValue(text[i + 1]));
    }
    if (chars % 2 != 0) data[chars / 2] = HexDigitValue(text[chars - 1]);

    // Must come after the header and data are in place, since A covers them all: 01 08 00 10 AB 0C
    // gives A = BE and B = 41.
    const CheckBytes check = ComputePacketChecksum(out, size - 2);
    out[size - 2] = check.a;
    out[size - 1] = check.b;
    return size;
}

}  // namespace vakor
