// SPDX-License-Identifier: MIT
// The device's reply as arbitrary bytes, through Vakor_PassThroughCmd on the fake platform.
//
// Input: one byte of flags, one split position, then the reply. Flag bit 0 makes the read go
// pending (and complete through the wait); bit 1 delivers the reply in two chunks split at
// the given position, so that the receive sees only the first (a pause on the line).
//
// Checked against a model of the command's outcome: the result code; on success the length
// written is L (3..255), the caller's buffer holds exactly the L received bytes, which pass
// VerifyReplyPacket, and nothing after them is written; on failure neither the length nor any
// byte of the buffer changes; a canary zone after the 255 bytes is never touched; no event or
// port handle is left open.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "VakorDLL.h"
#include "fake_platform.hpp"
#include "fuzz_check.hpp"
#include "protocol/packet.hpp"

namespace {

using vakor::fake::Op;
using vakor::fake::Platform;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kCallerBuffer = VAKOR_REPLY_SIZE;
constexpr std::size_t kCanaryZone = 64;
constexpr std::uint8_t kCanary = 0xA5;
constexpr std::int32_t kLengthGiven = 4;

// The command's outcome for the bytes the receive got, written from the reply format alone.
std::int32_t expected_result(const Bytes& got) {
    if (got.empty()) return VAKOR_E_NO_REPLY;
    const std::size_t r = got.size();
    if (r < 3) return VAKOR_E_REPLY_LENGTH;
    const std::size_t field = std::size_t{got[1]} | std::size_t{got[2]} << 8;
    if (field != r) return VAKOR_E_REPLY_LENGTH;
    std::uint8_t a = 0;
    for (std::size_t i = 0; i + 2 < r; ++i) a ^= got[i];
    if (got[0] != 0x01 || got[r - 2] != a || got[r - 1] != static_cast<std::uint8_t>(~a)) {
        return VAKOR_E_REPLY_CHECK;
    }
    // A reply of 5 bytes has its status on check byte A.
    if (got[4] != 0) return VAKOR_E_TRANSFER;
    return VAKOR_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t flags = data[0];
    const std::size_t split = data[1];
    const Bytes reply(data + 2, data + size);

    Platform& fake = Platform::get();
    fake.reset();
    const std::int32_t port =
        vakor::sys::handle_to_int(vakor::sys::CreateFileA("COM1", 0, 0, nullptr, 0, 0, nullptr));

    // What the line delivers to one read of 255 bytes.
    Bytes first = reply;
    if ((flags & 2) != 0 && split < reply.size()) {
        first.assign(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(split));
        fake.queue_reply(first);
        fake.queue_reply(Bytes(reply.begin() + static_cast<std::ptrdiff_t>(split), reply.end()));
    } else {
        fake.queue_reply(reply);
    }
    if (first.size() > VAKOR_REPLY_SIZE) first.resize(VAKOR_REPLY_SIZE);
    if ((flags & 1) != 0) fake.script(Op::ReadFile, vakor::fake::goes_pending());

    // Exactly sized on the heap, so that ASan sees a write past the zone as well.
    std::vector<std::uint8_t> buffer(kCallerBuffer + kCanaryZone, kCanary);
    std::int32_t length = kLengthGiven;
    const std::int32_t result = Vakor_PassThroughCmd(port, &length, "0102", buffer.data());

    FUZZ_CHECK(result == expected_result(first));
    if (result == VAKOR_OK) {
        FUZZ_CHECK(length >= 3 && length <= 255);
        const auto l = static_cast<std::size_t>(length);
        FUZZ_CHECK(l == first.size());
        FUZZ_CHECK(vakor::VerifyReplyPacket(buffer.data(), l));
        FUZZ_CHECK(std::memcmp(buffer.data(), first.data(), l) == 0);
        for (std::size_t i = l; i < buffer.size(); ++i) FUZZ_CHECK(buffer[i] == kCanary);
    } else {
        FUZZ_CHECK(length == kLengthGiven);
        for (const std::uint8_t byte : buffer) FUZZ_CHECK(byte == kCanary);
    }
    // The request went out as built, once.
    FUZZ_CHECK(fake.count(Op::WriteFile) == 1);
    FUZZ_CHECK((fake.written() == Bytes{0x01, 0x08, 0x00, 0x10, 0x01, 0x02, 0x1A, 0xE5}));

    FUZZ_CHECK(Vakor_CloseSerialPort(port) == 0);
    FUZZ_CHECK(fake.open_events() == 0);
    FUZZ_CHECK(fake.open_ports() == 0);
    return 0;
}
