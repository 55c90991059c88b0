// SPDX-License-Identifier: MIT
// Request building from arbitrary text and length.
//
// Input: a signed 32-bit length (little-endian), then the text. A length outside 0..498 must
// give -1002 from Vakor_PassThroughCmd with nothing sent and the length unchanged. A length in
// range (cut to the text there is) is built by build_request from an exactly sized heap copy,
// so that ASan sees any read past the text, and compared with a reference model: start byte,
// length byte n + 6, command code, the data from the hex pairs, check bytes A and B, nothing
// written past n + 6, the text unchanged. The pass-through command must send the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "VakorDLL.h"
#include "fake_platform.hpp"
#include "fuzz_check.hpp"
#include "protocol/packet.hpp"

namespace {

using vakor::fake::Op;
using vakor::fake::Platform;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kCanary = 0x5A;
constexpr std::size_t kCanaryZone = 64;

std::uint8_t digit_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return 0;
}

Bytes expected_request(const std::uint8_t* text, std::size_t chars) {
    Bytes out{0x01, static_cast<std::uint8_t>((chars + 1) / 2 + 6), 0x00, 0x10};
    for (std::size_t i = 0; i < chars; i += 2) {
        out.push_back(i + 1 < chars
                          ? static_cast<std::uint8_t>(digit_value(text[i]) * 16 + digit_value(text[i + 1]))
                          : digit_value(text[i]));
    }
    std::uint8_t a = 0;
    for (const std::uint8_t b : out) a ^= b;
    out.push_back(a);
    out.push_back(static_cast<std::uint8_t>(a ^ 0xFF));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::uint32_t raw = 0;
    std::memcpy(&raw, data, 4);
    const auto given = static_cast<std::int32_t>(raw);
    const std::size_t available = size - 4;

    Platform& fake = Platform::get();
    fake.reset();
    const std::int32_t port =
        vakor::sys::handle_to_int(vakor::sys::CreateFileA("COM1", 0, 0, nullptr, 0, 0, nullptr));
    std::vector<std::uint8_t> reply(VAKOR_REPLY_SIZE, kCanary);

    if (given < 0 || given > VAKOR_COMMAND_MAX) {
        std::int32_t length = given;
        const char text[] = "0102";
        FUZZ_CHECK(Vakor_PassThroughCmd(port, &length, text, reply.data()) == VAKOR_E_ARGUMENT);
        FUZZ_CHECK(length == given);
        FUZZ_CHECK(fake.count(Op::WriteFile) == 0 && fake.count(Op::PurgeComm) == 0);
    } else {
        const std::size_t chars = std::min<std::size_t>(static_cast<std::size_t>(given), available);
        // Exactly the characters the call may read, nothing after them (no NUL either).
        std::unique_ptr<char[]> text(new char[chars == 0 ? 1 : chars]);
        std::memcpy(text.get(), data + 4, chars);
        const Bytes expected = expected_request(data + 4, chars);

        std::vector<std::uint8_t> out(vakor::kPacketBufferSize + kCanaryZone, kCanary);
        const std::size_t built =
            vakor::build_request(text.get(), static_cast<std::int32_t>(chars), out.data());
        FUZZ_CHECK(built == chars / 2 + chars % 2 + 6 && built <= 255);
        FUZZ_CHECK(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(built)) == expected);
        for (std::size_t i = built; i < out.size(); ++i) FUZZ_CHECK(out[i] == kCanary);
        FUZZ_CHECK(std::memcmp(text.get(), data + 4, chars) == 0);

        // No reply queued: the command ends without one, after sending the same packet.
        std::int32_t length = static_cast<std::int32_t>(chars);
        FUZZ_CHECK(Vakor_PassThroughCmd(port, &length, text.get(), reply.data()) == VAKOR_E_NO_REPLY);
        FUZZ_CHECK(length == static_cast<std::int32_t>(chars));
        FUZZ_CHECK(fake.written() == expected);
        FUZZ_CHECK(std::memcmp(text.get(), data + 4, chars) == 0);
    }
    for (const std::uint8_t byte : reply) FUZZ_CHECK(byte == kCanary);
    FUZZ_CHECK(Vakor_CloseSerialPort(port) == 0);
    FUZZ_CHECK(fake.open_events() == 0 && fake.open_ports() == 0);
    return 0;
}
