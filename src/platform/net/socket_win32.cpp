// The socket seam on Windows: not built yet. Until the Winsock implementation stands
// here, every connect fails as unreachable, so that no network port can be opened on
// Windows (host_win32.cpp also reads no mapping file: every name is a serial port).
#include "platform/net/socket.hpp"

namespace vakor::net {

int resolve(const char*, std::uint16_t, Endpoint*, int, Status* status) {
    *status = Status::NotFound;
    return 0;
}
Status connect_start(const Endpoint&, Socket* out) {
    *out = kNoSocket;
    return Status::Unreachable;
}
Status connect_result(Socket) {
    return Status::Unreachable;
}
Status send_some(Socket, const void*, std::size_t, std::size_t* sent) {
    *sent = 0;
    return Status::Lost;
}
Status receive_some(Socket, void*, std::size_t, std::size_t* received) {
    *received = 0;
    return Status::Lost;
}
Status unacknowledged(Socket, std::size_t*) {
    return Status::Lost;
}
Status wait(Socket, bool, bool, Nanos, Ready* ready) {
    *ready = Ready{};
    return Status::Lost;
}
void wake(Socket) {}
void close(Socket, bool) {}

}  // namespace vakor::net
