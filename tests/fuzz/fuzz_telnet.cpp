// SPDX-License-Identifier: MIT
// The Telnet state machine of network ports on arbitrary server bytes: it never writes
// outside its buffers, gives the same data and replies however the bytes are split and
// however small the data buffer, and each reply is one 3-byte answer of its own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/net/telnet.hpp"

namespace {

using vakor::net::Telnet;

struct Result {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> replies;
    bool negotiated;
};

// Feeds input in pieces of the sizes the pattern gives (1..16), with a data buffer of
// data_room bytes, taking the rest of a piece again when the buffer filled.
Result run(const std::uint8_t* input, std::size_t size, const std::uint8_t* pattern, std::size_t pattern_size,
           std::size_t data_room, bool dropping) {
    Telnet telnet;
    std::uint8_t requests[9];
    telnet.start(requests);
    if (dropping) telnet.drop_data_until_purged();
    Result result{{}, {}, false};
    std::size_t at = 0;
    for (std::size_t piece = 0; at < size; ++piece) {
        const std::size_t want = pattern_size == 0 ? size : 1 + pattern[piece % pattern_size] % 16;
        const std::size_t end = at + want < size ? at + want : size;
        while (at < end) {
            // Exactly as large as asked, so that ASan sees any write past them.
            std::vector<std::uint8_t> data(data_room);
            const std::size_t reply_room = end - at + 2;
            std::vector<std::uint8_t> reply(reply_room);
            Telnet::Output out{data.data(), data_room, 0, reply.data(), reply_room, 0};
            const std::size_t taken = telnet.feed(input + at, end - at, out);
            FUZZ_CHECK(taken <= end - at);
            FUZZ_CHECK(out.data_length <= data_room && out.reply_length <= reply_room);
            FUZZ_CHECK(out.data_length <= taken);
            FUZZ_CHECK(taken > 0 || out.data_length == data_room);  // it stops only on a full buffer
            result.data.insert(result.data.end(), data.begin(),
                               data.begin() + static_cast<long>(out.data_length));
            result.replies.insert(result.replies.end(), reply.begin(),
                                  reply.begin() + static_cast<long>(out.reply_length));
            at += taken;
        }
    }
    result.negotiated = telnet.negotiated();
    FUZZ_CHECK(telnet.answers().settings.size == 0 || telnet.answers().size);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 2) return 0;
    const bool dropping = (bytes[0] & 1) != 0;
    const std::size_t pattern_size = 1 + bytes[0] % 8u < size ? 1 + bytes[0] % 8u : size - 1;
    const std::uint8_t* pattern = bytes + 1;
    const std::uint8_t* input = bytes + 1 + pattern_size;
    const std::size_t input_size = size - 1 - pattern_size;

    const Result whole = run(input, input_size, pattern, 0, 4096, dropping);
    const Result split = run(input, input_size, pattern, pattern_size, 4096, dropping);
    const Result narrow = run(input, input_size, pattern, pattern_size, 1 + bytes[0] % 3u, dropping);
    FUZZ_CHECK(split.data == whole.data && split.replies == whole.replies &&
               split.negotiated == whole.negotiated);
    FUZZ_CHECK(narrow.data == whole.data && narrow.replies == whole.replies);

    // Every reply is IAC, a verb, an option: no loop of replies can grow out of one request,
    // and there are never more replies than 3-byte requests in the input.
    FUZZ_CHECK(whole.replies.size() % 3 == 0);
    std::size_t requests = 0;
    for (std::size_t i = 0; i + 1 < input_size; ++i) {
        if (input[i] == vakor::net::kIac && input[i + 1] >= vakor::net::kWill &&
            input[i + 1] <= vakor::net::kDont) {
            ++requests;
        }
    }
    FUZZ_CHECK(whole.replies.size() / 3 <= requests);
    for (std::size_t i = 0; i < whole.replies.size(); i += 3) {
        FUZZ_CHECK(whole.replies[i] == vakor::net::kIac);
        FUZZ_CHECK(whole.replies[i + 1] >= vakor::net::kWill && whole.replies[i + 1] <= vakor::net::kDont);
    }
    // Without a single IAC the bytes are all data (unless a purge's answer is awaited).
    if (!dropping && std::memchr(input, vakor::net::kIac, input_size) == nullptr) {
        FUZZ_CHECK(whole.data.size() == input_size);
    }
    return 0;
}
