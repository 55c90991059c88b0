// SPDX-License-Identifier: MIT
#include "protocol/pass_through.hpp"

#include <cstring>

#include "VakorDLL.h"
#include "protocol/packet.hpp"
#include "transfer/transfer.hpp"

namespace vakor {

std::int32_t pass_through(std::int32_t port, std::int32_t* length, const char* command, std::uint8_t* reply,
                          PassThroughRecord* record) {
    if (record != nullptr) {
        record->request_size = 0;
        record->received = 0;
        record->receive_failed = false;
        record->transmitted = 0;
    }
    if (length == nullptr || command == nullptr || reply == nullptr) return VAKOR_E_ARGUMENT;
    if (*length < 0 || *length > kMaxCommandText) return VAKOR_E_ARGUMENT;

    std::uint8_t request[kPacketBufferSize];
    const std::size_t request_size = build_request(command, *length, request);
    if (record != nullptr) {
        std::memcpy(record->request, request, request_size);
        record->request_size = request_size;
    }
    const std::int32_t transmitted = transmit(port, request, static_cast<std::uint32_t>(request_size));
    if (record != nullptr) record->transmitted = transmitted;
    if (transmitted <= 0) return VAKOR_E_SEND;

    std::uint8_t answer[kPacketBufferSize] = {};
    // Anything but a count the 255-byte receive could have produced is "nothing received":
    // a positive platform error number (a vanished line, say) is not a length to trust.
    // A small one (6, ERROR_INVALID_HANDLE) is taken as a count like any other, as it always
    // was; the record says which it was, for the trace. A port that reads replies by their
    // length may end the receive at a whole reply; the checks below judge what it returns
    // all the same.
    bool receive_failed = false;
    const std::int32_t received = receive(port, answer, kMaxPacket, &receive_failed, ReadEnd::Reply);
    if (record != nullptr) {
        record->received = received;
        record->receive_failed = receive_failed;
        if (received >= 1 && received <= static_cast<std::int32_t>(kMaxPacket)) {
            std::memcpy(record->reply, answer, static_cast<std::size_t>(received));
        }
    }
    if (received < 1 || received > static_cast<std::int32_t>(kMaxPacket)) return VAKOR_E_NO_REPLY;
    const auto count = static_cast<std::size_t>(received);

    const auto length_field = static_cast<std::int16_t>(answer[1] | answer[2] << 8);
    if (count < 3 || length_field != received) return VAKOR_E_REPLY_LENGTH;
    if (!VerifyReplyPacket(answer, count)) return VAKOR_E_REPLY_CHECK;
    if (answer[kStatusOffset] != 0) return VAKOR_E_TRANSFER;

    *length = received;
    std::memcpy(reply, answer, count);
    return VAKOR_OK;
}

}  // namespace vakor
