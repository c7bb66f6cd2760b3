// Winsock 2.2 sockets. Every socket holds one start of the socket layer, taken when it is made
// and given back when it is closed, so the layer is up exactly while a socket exists.
#include "platform/socket.h"

#include "platform/windows/windows_api.h"

#include "platform/platform.h"
#include "platform/windows/windows_socket.h"

namespace {

SOCKET sock_of(sock_t s) {
    return static_cast<SOCKET>(s);
}

bool set_blocking(SOCKET s, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

// Waits until the socket is readable (read), or writable or failed (write): 1 ready, 0 time
// out, -1 error. *failed tells a failed connect (the exception set) from a writable socket.
int select_within(SOCKET s, bool read, uint32_t wait_ms, bool *failed = nullptr) {
    fd_set ready, errors;
    FD_ZERO(&ready);
    FD_ZERO(&errors);
    FD_SET(s, &ready);
    FD_SET(s, &errors);
    timeval tv = {static_cast<long>(wait_ms / 1000), static_cast<long>((wait_ms % 1000) * 1000)};
    int n =
        read ? select(0, &ready, nullptr, nullptr, &tv) : select(0, nullptr, &ready, &errors, &tv);
    if (n <= 0) return n;
    if (failed) *failed = FD_ISSET(s, &errors) && !FD_ISSET(s, &ready);
    return 1;
}

int pending_error(SOCKET s) {
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0)
        return WSAGetLastError();
    return err;
}

} // namespace

sockaddr_in windows_ipv4_address(uint32_t ipv4, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ipv4;
    return addr;
}

sock_t windows_socket_create(int type, int protocol) {
    WSADATA data;
    int started = WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        WSASetLastError(started);
        return SOCK_NONE;
    }
    SOCKET s = socket(AF_INET, type, protocol);
    if (s == INVALID_SOCKET) {
        int error = WSAGetLastError();
        WSACleanup();
        WSASetLastError(error);
        return SOCK_NONE;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<sock_t>(s);
}

sock_t sock_tcp_create() {
    return windows_socket_create(SOCK_STREAM, IPPROTO_TCP);
}

bool sock_set_nodelay(sock_t s) {
    BOOL one = TRUE;
    return setsockopt(sock_of(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one),
                      sizeof one) == 0;
}

bool sock_set_receive_timeout(sock_t s, uint32_t ms) {
    DWORD timeout = ms;
    return setsockopt(sock_of(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout),
                      sizeof timeout) == 0;
}

bool sock_connect(sock_t s, uint32_t ipv4, uint16_t port, uint32_t wait_ms) {
    SOCKET sock = sock_of(s);
    sockaddr_in addr = windows_ipv4_address(ipv4, port);
    if (!set_blocking(sock, false)) return false;
    bool ok = false;
    if (connect(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        ok = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        bool failed = false;
        ok =
            select_within(sock, false, wait_ms, &failed) > 0 && !failed && pending_error(sock) == 0;
    }
    set_blocking(sock, true);
    return ok;
}

bool sock_send_all(sock_t s, const uint8_t *data, uint32_t len, uint32_t wait_ms, int *error) {
    SOCKET sock = sock_of(s);
    uint32_t start = GetTickCount();
    uint32_t sent = 0;
    while (sent < len) {
        // A blocking send bounded by the time left.
        uint32_t spent = GetTickDiff(start, GetTickCount());
        DWORD left = spent < wait_ms ? wait_ms - spent : 0;
        if (left == 0) {
            *error = WSAETIMEDOUT;
            return false;
        }
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&left),
                   sizeof left);
        int n = send(sock, reinterpret_cast<const char *>(data + sent),
                     static_cast<int>(len - sent), 0);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        *error = n == 0 ? WSAECONNRESET : WSAGetLastError();
        return false;
    }
    return true;
}

int sock_wait_receive(sock_t s, uint8_t *buffer, uint32_t size, uint32_t wait_ms) {
    SOCKET sock = sock_of(s);
    int ready = select_within(sock, true, wait_ms);
    if (ready <= 0) return ready;
    int n = recv(sock, reinterpret_cast<char *>(buffer), static_cast<int>(size), 0);
    if (n > 0) return n;
    if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    return -1;
}

int sock_wait_readable(sock_t s, uint32_t wait_ms) {
    return select_within(sock_of(s), true, wait_ms);
}

int sock_receive_once(sock_t s, uint8_t *buffer, uint32_t size) {
    int n = recv(sock_of(s), reinterpret_cast<char *>(buffer), static_cast<int>(size), 0);
    if (n >= 0) return n;
    return IsTimeOut() ? SOCK_NO_DATA : -1;
}

bool sock_set_probe_mode(sock_t s) {
    linger reset = {1, 0};
    return set_blocking(sock_of(s), false) &&
           setsockopt(sock_of(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&reset),
                      sizeof reset) == 0;
}

sock_probe_t sock_probe_connect(sock_t s, uint32_t ipv4, uint16_t port, uint32_t wait_ms,
                                int *error) {
    SOCKET sock = sock_of(s);
    sockaddr_in addr = windows_ipv4_address(ipv4, port);
    *error = 0;
    if (connect(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK)
        return SOCK_PROBE_NOT_STARTED;
    // A refused connect shows in the exception set; its error says why, as on other systems.
    bool failed = false;
    if (select_within(sock, false, wait_ms, &failed) <= 0) return SOCK_PROBE_TIMEOUT;
    *error = pending_error(sock);
    if (failed && *error == 0) return SOCK_PROBE_EXCEPTION;
    return *error == 0 ? SOCK_PROBE_CONNECTED : SOCK_PROBE_REFUSED;
}

// Windows closes without a separate shutdown.
void sock_close(sock_t s) {
    sock_release(s);
}

void sock_release(sock_t s) {
    closesocket(sock_of(s));
    WSACleanup();
}
