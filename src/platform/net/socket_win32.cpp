// SPDX-License-Identifier: MIT
// The socket seam on Winsock (Windows).
//
// The module imports nothing but KERNEL32.dll and msvcrt.dll: ws2_32.dll is loaded at the
// first network open, by its full path in the system directory (never found through the
// search path, where a planted copy could stand), once for the process, and WSAStartup is
// called once after it; its functions are looked up then. Two threads that open at once
// both wait for that one load. Nothing calls WSACleanup: there is no DllMain, and the
// functions stay loaded for the life of the process.
//
// Waiting uses select(), which every Windows version has (WSAPoll is not used). A
// connect that fails is reported by select in its exception set: wait() reports it as
// writable and failed, and connect_result() reads the error.
// NTDDI_VERSION at Windows 10 1703, for the declaration of SIO_TCP_INFO and TCP_INFO_v0 only:
// the call is made at run time and its failure on older systems is handled.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// mstcpip.h after them.
#include <mstcpip.h>

#include <atomic>
#include <cstring>

#include "platform/mapped/host.hpp"
#include "platform/net/addresses.hpp"
#include "platform/net/socket.hpp"

namespace vakor::net {

namespace {

constexpr DWORD kKeepIdleMs = 10'000;
constexpr DWORD kKeepIntervalMs = 2'000;
constexpr int kKeepProbes = 3;
constexpr int kMaxRetransmitSeconds = 10;  // the nearest to Linux's TCP_USER_TIMEOUT
// The smallest send buffer worth having: Winsock takes 0 as "no buffer", which makes a
// non-blocking send wait for the peer's acknowledgement in ways that differ between
// versions; 4 KiB is Linux's minimum too.
constexpr int kSendBuffer = 4096;
// Options that Windows 10 1703 and later have; older systems refuse them, and keep their
// defaults (10 probes; retransmissions for about 21 s).
#ifndef TCP_KEEPCNT
constexpr int TCP_KEEPCNT = 16;
#endif
#ifndef TCP_MAXRT
constexpr int TCP_MAXRT = 5;
#endif

// The functions of ws2_32.dll the seam uses, looked up once.
struct Winsock {
    decltype(&::WSAStartup) startup;
    decltype(&::WSAGetLastError) last_error;
    decltype(&::socket) make_socket;
    decltype(&::connect) connect;
    decltype(&::ioctlsocket) ioctl;
    decltype(&::WSAIoctl) wsa_ioctl;
    decltype(&::setsockopt) set_option;
    decltype(&::getsockopt) get_option;
    decltype(&::send) send;
    decltype(&::recv) recv;
    decltype(&::select) select;
    decltype(&::shutdown) shutdown;
    decltype(&::closesocket) close;
    decltype(&::getaddrinfo) getaddrinfo;
    decltype(&::freeaddrinfo) freeaddrinfo;
    decltype(&::inet_pton) inet_pton;
};

constinit Winsock g_ws{};
// 0: not loaded; 1: a thread is loading it; 2: ready; 3: it could not be loaded.
constinit std::atomic<int> g_state{0};

template <typename F>
bool look_up(HMODULE module, const char* name, F* out) {
    const FARPROC found = ::GetProcAddress(module, name);
    *out = reinterpret_cast<F>(reinterpret_cast<void*>(found));
    return found != nullptr;
}

bool load_winsock() {
    wchar_t path[MAX_PATH + 16];
    const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    const wchar_t name[] = L"\\ws2_32.dll";
    std::memcpy(path + length, name, sizeof name);
    const HMODULE module = ::LoadLibraryW(path);
    if (module == nullptr) return false;
    Winsock ws{};
    const bool found =
        look_up(module, "WSAStartup", &ws.startup) && look_up(module, "WSAGetLastError", &ws.last_error) &&
        look_up(module, "socket", &ws.make_socket) && look_up(module, "connect", &ws.connect) &&
        look_up(module, "ioctlsocket", &ws.ioctl) && look_up(module, "WSAIoctl", &ws.wsa_ioctl) &&
        look_up(module, "setsockopt", &ws.set_option) && look_up(module, "getsockopt", &ws.get_option) &&
        look_up(module, "send", &ws.send) && look_up(module, "recv", &ws.recv) &&
        look_up(module, "select", &ws.select) && look_up(module, "shutdown", &ws.shutdown) &&
        look_up(module, "closesocket", &ws.close) && look_up(module, "getaddrinfo", &ws.getaddrinfo) &&
        look_up(module, "freeaddrinfo", &ws.freeaddrinfo) && look_up(module, "inet_pton", &ws.inet_pton);
    if (!found) return false;  // the module stays loaded: another thread may not be told apart
    WSADATA data{};
    if (ws.startup(MAKEWORD(2, 2), &data) != 0) return false;
    g_ws = ws;
    return true;
}

// True once Winsock is there. The first caller loads it; a caller that comes meanwhile waits
// for that load to end (it takes milliseconds, once per process).
bool winsock() {
    int state = g_state.load(std::memory_order_acquire);
    if (state == 2) return true;
    if (state == 0 && g_state.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
        const bool ok = load_winsock();
        g_state.store(ok ? 2 : 3, std::memory_order_release);
        return ok;
    }
    while ((state = g_state.load(std::memory_order_acquire)) == 1) ::SwitchToThread();
    return state == 2;
}

SOCKET sock(Socket socket) {
    return static_cast<SOCKET>(socket);
}

Status status_of(int error) {
    switch (error) {
        case WSAEWOULDBLOCK:
        case WSAEINPROGRESS:
        case WSAEALREADY:
            return Status::WouldBlock;
        case WSAECONNREFUSED:
            return Status::Refused;
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case WSAENETDOWN:
        case WSAEHOSTDOWN:
        case WSAEADDRNOTAVAIL:
        case WSAEAFNOSUPPORT:
            return Status::Unreachable;
        default:
            return Status::Lost;
    }
}

void set_int(SOCKET s, int level, int option, int value) {
    // A system without the option keeps its default.
    g_ws.set_option(s, level, option, reinterpret_cast<const char*>(&value), sizeof value);
}

// Sockets another thread has woken (wake()): a wait on one of them ends at once. Waits
// look at this between slices of select, so a wake is seen within kWakeSliceMs even where
// the shutdown alone does not end the select.
constexpr int kWoken = 64;
constexpr long kWakeSliceMs = 20;
constinit std::atomic<Socket> g_woken[kWoken] = {};

bool woken(Socket socket) {
    for (const auto& w : g_woken)
        if (w.load(std::memory_order_acquire) == socket) return true;
    return false;
}

void forget_woken(Socket socket) {
    for (auto& w : g_woken) {
        Socket expected = socket;
        w.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
}

}  // namespace

int resolve(const char* host, std::uint16_t port, Endpoint* out, int capacity, Status* status) {
    if (!winsock()) {
        sys::reason::set("ws2_32.dll could not be loaded");
        *status = Status::Unreachable;
        return 0;
    }
    // The resolver's answers getaddrinfo gives on Windows (WSA error numbers), in words.
    const auto answer_text = [](int answer) -> const char* {
        switch (answer) {
            case 11001:
                return "no such host is known (WSAHOST_NOT_FOUND)";
            case 11002:
                return "the name server did not answer, try again (WSATRY_AGAIN)";
            case 11003:
                return "the name server failed (WSANO_RECOVERY)";
            case 11004:
                return "the name has no address (WSANO_DATA)";
            default:
                return "the resolver failed";
        }
    };
    return addresses::resolve(host, port, out, capacity, status, g_ws.inet_pton, g_ws.getaddrinfo,
                              g_ws.freeaddrinfo, answer_text);
}

Status connect_start(const Endpoint& endpoint, Socket* out) {
    *out = kNoSocket;
    if (!winsock()) return Status::Unreachable;
    const auto* address = reinterpret_cast<const sockaddr*>(endpoint.storage);
    const SOCKET s = g_ws.make_socket(address->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return status_of(g_ws.last_error());
    // Not inherited by processes the host starts.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long non_blocking = 1;
    if (g_ws.ioctl(s, static_cast<long>(FIONBIO), &non_blocking) != 0) {
        g_ws.close(s);
        return Status::Lost;
    }
    set_int(s, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    tcp_keepalive keepalive{1, kKeepIdleMs, kKeepIntervalMs};
    DWORD returned = 0;
    g_ws.wsa_ioctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr,
                   nullptr);
    set_int(s, IPPROTO_TCP, TCP_KEEPCNT, kKeepProbes);
    set_int(s, IPPROTO_TCP, TCP_MAXRT, kMaxRetransmitSeconds);
    set_int(s, SOL_SOCKET, SO_SNDBUF, kSendBuffer);
    // Acknowledge every segment at once, where the system allows it: Windows' delayed
    // acknowledgement (200 ms) would otherwise hold back the next piece of a reply that the
    // server writes in pieces with Nagle on. Older systems refuse it (README: the setting).
    TCP_ACK_FREQUENCY_PARAMETERS frequency{1};
    g_ws.wsa_ioctl(s, SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0, &returned, nullptr,
                   nullptr);
    if (g_ws.connect(s, address, static_cast<int>(endpoint.length)) == 0) {
        *out = static_cast<Socket>(s);
        return Status::Ok;
    }
    const Status status = status_of(g_ws.last_error());
    if (status != Status::WouldBlock) {
        g_ws.close(s);
        return status;
    }
    *out = static_cast<Socket>(s);
    return Status::WouldBlock;
}

Status connect_result(Socket socket) {
    int error = 0;
    int length = sizeof error;
    if (g_ws.get_option(sock(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return status_of(g_ws.last_error());
    return error == 0 ? Status::Ok : status_of(error);
}

Status send_some(Socket socket, const void* data, std::size_t count, std::size_t* sent) {
    *sent = 0;
    const int chunk = count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(count);
    const int n = g_ws.send(sock(socket), static_cast<const char*>(data), chunk, 0);
    if (n == SOCKET_ERROR) return status_of(g_ws.last_error());
    *sent = static_cast<std::size_t>(n);
    return Status::Ok;
}

Status receive_some(Socket socket, void* buffer, std::size_t count, std::size_t* received) {
    *received = 0;
    const int chunk = count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(count);
    const int n = g_ws.recv(sock(socket), static_cast<char*>(buffer), chunk, 0);
    if (n > 0) {
        *received = static_cast<std::size_t>(n);
        return Status::Ok;
    }
    if (n == 0) return count == 0 ? Status::Ok : Status::Closed;
    const int error = g_ws.last_error();
    // A socket woken for its close (shutdown for receiving) reads as closed, as on Linux.
    if (error == WSAESHUTDOWN) return Status::Closed;
    return status_of(error);
}

void acknowledge_at_once(Socket) {}

Status unacknowledged(Socket socket, std::size_t* bytes) {
    // What Windows offers (10 1703 on): the bytes sent and not yet acknowledged. Bytes still
    // in the send buffer are not counted; the buffer is kept small (kSendBuffer). Where the
    // system has no SIO_TCP_INFO (older Windows, Wine), the nearest: what the socket took
    // counts as acknowledged.
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD returned = 0;
    if (g_ws.wsa_ioctl(sock(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned,
                       nullptr, nullptr) == 0 &&
        returned >= sizeof info) {
        *bytes = info.BytesInFlight;
        return Status::Ok;
    }
    const int error = g_ws.last_error();
    if (error == WSAENOTCONN || error == WSAECONNRESET || error == WSAENOTSOCK) return Status::Lost;
    *bytes = 0;
    return Status::Ok;
}

Status wait(Socket socket, bool for_read, bool for_write, Nanos deadline, Ready* ready) {
    *ready = Ready{};
    for (;;) {
        if (woken(socket)) {
            ready->readable = true;
            ready->failed = true;
            return Status::Ok;
        }
        const Nanos now = now_ns();
        Nanos left = deadline == kNever ? kWakeSliceMs * 1'000'000 : deadline - now;
        if (left < 0) left = 0;
        if (left > kWakeSliceMs * 1'000'000) left = kWakeSliceMs * 1'000'000;
        // Microseconds, rounded up, so that the wait never ends before the deadline.
        const Nanos micros = (left + 999) / 1000;
        timeval timeout{static_cast<long>(micros / 1'000'000), static_cast<long>(micros % 1'000'000)};
        // One socket per set: its count says whether it is ready (FD_ISSET would import
        // __WSAFDIsSet).
        fd_set reads{}, writes{}, errors{};
        reads.fd_count = for_read ? 1 : 0;
        reads.fd_array[0] = sock(socket);
        writes.fd_count = for_write ? 1 : 0;
        writes.fd_array[0] = sock(socket);
        errors.fd_count = 1;
        errors.fd_array[0] = sock(socket);
        const int n =
            g_ws.select(0, for_read ? &reads : nullptr, for_write ? &writes : nullptr, &errors, &timeout);
        if (n == SOCKET_ERROR) return Status::Lost;
        if (n > 0) {
            const bool failed = errors.fd_count > 0;
            ready->readable = (for_read && reads.fd_count > 0) || failed;
            ready->writable = (for_write && writes.fd_count > 0) || failed;
            ready->failed = failed;
            return Status::Ok;
        }
        if (deadline != kNever && now_ns() >= deadline) return Status::WouldBlock;
    }
}

void wake(Socket socket) {
    g_ws.shutdown(sock(socket), SD_RECEIVE);
    for (auto& w : g_woken) {
        Socket expected = 0;
        if (w.compare_exchange_strong(expected, socket, std::memory_order_acq_rel)) return;
    }
}

void close(Socket socket, bool reset) {
    if (socket == kNoSocket) return;
    if (reset) {
        const linger abort{1, 0};
        g_ws.set_option(sock(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                        sizeof abort);
    }
    forget_woken(socket);
    g_ws.close(sock(socket));
}

}  // namespace vakor::net
