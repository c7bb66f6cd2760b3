// Winsock 2.2 sockets. Every socket holds one start of the socket layer, taken when it is made
// and given back when it is closed, so the layer is up exactly while a socket exists.
#include "platform/socket.h"

#include "platform/windows/windows_api.h"

#include "platform/windows/windows_socket.h"

namespace {

SOCKET sock_of(sock_t s) {
    return static_cast<SOCKET>(s);
}

bool set_blocking(SOCKET s, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

// Waits until a connect in progress has finished: 1 writable or failed, 0 time out, -1 error.
// *failed tells a failed connect (the exception set) from a writable socket.
int connect_finished(SOCKET s, uint32_t wait_ms, bool *failed) {
    fd_set ready, errors;
    FD_ZERO(&ready);
    FD_ZERO(&errors);
    FD_SET(s, &ready);
    FD_SET(s, &errors);
    timeval tv = {static_cast<long>(wait_ms / 1000), static_cast<long>((wait_ms % 1000) * 1000)};
    int n = select(0, nullptr, &ready, &errors, &tv);
    if (n <= 0) return n;
    *failed = FD_ISSET(s, &errors) && !FD_ISSET(s, &ready);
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

// The connect's wait stays on select: WSAPoll does not report a refused connect on older
// Windows. Windows' select has no limit on handle values.
bool sock_connect(sock_t s, uint32_t ipv4, uint16_t port, Deadline deadline) {
    SOCKET sock = sock_of(s);
    sockaddr_in addr = windows_ipv4_address(ipv4, port);
    if (!set_blocking(sock, false)) return false;
    if (connect(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) return true;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
    bool failed = false;
    return connect_finished(sock, deadline.left(), &failed) > 0 && !failed &&
           pending_error(sock) == 0;
}

int sock_wait(sock_t s, int what, Deadline deadline) {
    WSAPOLLFD p = {};
    p.fd = sock_of(s);
    p.events = static_cast<SHORT>(((what & SOCK_WAIT_READ) ? POLLRDNORM : 0) |
                                  ((what & SOCK_WAIT_WRITE) ? POLLWRNORM : 0));
    for (;;) {
        p.revents = 0;
        int n = WSAPoll(&p, 1, static_cast<INT>(deadline.left()));
        if (n > 0) return 1;
        if (n < 0) return -1;
        if (deadline.passed()) return 0;
    }
}

int sock_send_some(sock_t s, const uint8_t *data, uint32_t len, SysError *error) {
    int n = send(sock_of(s), reinterpret_cast<const char *>(data), static_cast<int>(len), 0);
    if (n > 0) return n;
    int e = n == 0 ? WSAECONNRESET : WSAGetLastError();
    if (e == WSAEWOULDBLOCK) return SOCK_NO_DATA;
    error->set_system(e);
    return -1;
}

int sock_recv_some(sock_t s, uint8_t *buffer, uint32_t size, SysError *error) {
    int n = recv(sock_of(s), reinterpret_cast<char *>(buffer), static_cast<int>(size), 0);
    if (n >= 0) return n;
    int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK) return SOCK_NO_DATA;
    error->set_system(e);
    return -1;
}

// Windows sockets stay non-blocking (no per-call flag): a look, then a wait for the time left.
int sock_recv_wait(sock_t s, uint8_t *buffer, uint32_t size, Deadline deadline,
                   uint32_t *timeout_ms, SysError *error) {
    (void)timeout_ms;
    for (;;) {
        int n = sock_recv_some(s, buffer, size, error);
        if (n != SOCK_NO_DATA) return n;
        int ready = sock_wait(s, SOCK_WAIT_READ, deadline);
        if (ready == 0) return SOCK_NO_DATA;
        if (ready < 0) {
            error->set_system(WSAGetLastError());
            return -1;
        }
    }
}

bool sock_set_probe_mode(sock_t s) {
    linger reset = {1, 0};
    return set_blocking(sock_of(s), false) &&
           setsockopt(sock_of(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&reset),
                      sizeof reset) == 0;
}

sock_probe_t sock_probe_connect(sock_t s, uint32_t ipv4, uint16_t port, uint32_t wait_ms,
                                SysError *error) {
    SOCKET sock = sock_of(s);
    sockaddr_in addr = windows_ipv4_address(ipv4, port);
    if (connect(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK)
        return SOCK_PROBE_NOT_STARTED;
    // A refused connect shows in the exception set; its error says why, as on other systems.
    bool failed = false;
    if (connect_finished(sock, wait_ms, &failed) <= 0) return SOCK_PROBE_TIMEOUT;
    int pending = pending_error(sock);
    if (failed && pending == 0) return SOCK_PROBE_EXCEPTION;
    if (pending == 0) return SOCK_PROBE_CONNECTED;
    error->set_system(pending);
    return SOCK_PROBE_REFUSED;
}

// Windows closes without a separate shutdown.
void sock_close(sock_t s) {
    sock_release(s);
}

void sock_release(sock_t s) {
    closesocket(sock_of(s));
    WSACleanup();
}
