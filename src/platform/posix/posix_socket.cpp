#include "platform/socket.h"

#include "platform/posix/posix_socket_os.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

int fd_of(sock_t s) {
    return static_cast<int>(s);
}

// Polls for events until they come or wait_ms has passed; a signal re-checks the time left.
// 1 ready (the events that came in *revents when given), 0 time out, -1 error.
int poll_within(int fd, short events, uint32_t wait_ms, short *revents = nullptr) {
    uint32_t start = GetTickCount();
    for (;;) {
        uint32_t spent = GetTickDiff(start, GetTickCount());
        if (spent > wait_ms) return 0;
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(wait_ms - spent));
        if (n > 0) {
            if (revents) *revents = p.revents;
            return 1;
        }
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

} // namespace

sock_t sock_tcp_create() {
    int fd = posix_ipv4_socket(SOCK_STREAM);
    return fd < 0 ? SOCK_NONE : static_cast<sock_t>(fd);
}

bool sock_set_nodelay(sock_t s) {
    int one = 1;
    return setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool sock_set_receive_timeout(sock_t s, uint32_t ms) {
    struct timeval tv = {static_cast<time_t>(ms / 1000),
                         static_cast<suseconds_t>((ms % 1000) * 1000)};
    return setsockopt(fd_of(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool sock_connect(sock_t s, uint32_t ipv4, uint16_t port, uint32_t wait_ms) {
    int fd = fd_of(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ipv4;
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS || errno == EINTR) {
        if (poll_within(fd, POLLOUT, wait_ms) > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    fcntl(fd, F_SETFL, flags);
    return ok;
}

bool sock_send_all(sock_t s, const uint8_t *data, uint32_t len, uint32_t wait_ms, int *error) {
    int fd = fd_of(s);
    uint32_t start = GetTickCount();
    uint32_t sent = 0;
    while (sent < len) {
        ssize_t n = send(fd, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            uint32_t spent = GetTickDiff(start, GetTickCount());
            int ready = spent < wait_ms ? poll_within(fd, POLLOUT, wait_ms - spent) : 0;
            if (ready > 0) continue;
            *error = ready == 0 ? ETIMEDOUT : errno;
            return false;
        }
        *error = n == 0 ? ECONNRESET : errno;
        return false;
    }
    return true;
}

int sock_wait_receive(sock_t s, uint8_t *buffer, uint32_t size, uint32_t wait_ms) {
    int fd = fd_of(s);
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(wait_ms > 0x7FFFFFFF ? 0x7FFFFFFF : wait_ms));
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
}

int sock_wait_readable(sock_t s, uint32_t wait_ms) {
    return poll_within(fd_of(s), POLLIN, wait_ms);
}

int sock_receive_once(sock_t s, uint8_t *buffer, uint32_t size) {
    ssize_t n = recv(fd_of(s), buffer, size, 0);
    if (n >= 0) return static_cast<int>(n);
    return errno == EINTR || IsTimeOut() ? SOCK_NO_DATA : -1;
}

bool sock_set_probe_mode(sock_t s) {
    int fd = fd_of(s);
    int flags = fcntl(fd, F_GETFL, 0);
    struct linger reset = {1, 0};
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0;
}

sock_probe_t sock_probe_connect(sock_t s, uint32_t ipv4, uint16_t port, uint32_t wait_ms,
                                int *error) {
    int fd = fd_of(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ipv4;
    *error = 0;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS)
        return SOCK_PROBE_NOT_STARTED;
    // Writable means finished either way; the socket's error tells which.
    short revents = 0;
    if (poll_within(fd, POLLOUT | POLLPRI, wait_ms, &revents) <= 0) return SOCK_PROBE_TIMEOUT;
    if (!(revents & POLLOUT)) return SOCK_PROBE_EXCEPTION;
    socklen_t len = sizeof *error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, error, &len) != 0) *error = errno;
    return *error == 0 ? SOCK_PROBE_CONNECTED : SOCK_PROBE_REFUSED;
}

void sock_close(sock_t s) {
    shutdown(fd_of(s), SHUT_RDWR);
    close(fd_of(s));
}

void sock_release(sock_t s) {
    close(fd_of(s));
}
