/*
 * TCP sockets over POSIX descriptors, where sock_t is the descriptor itself. A socket is created
 * by the OS file's helper. It is connected under a deadline by switching it briefly to
 * non-blocking, then used in blocking mode. Non-waiting sends and receives pass MSG_DONTWAIT per
 * call, while waiting receives rely on SO_RCVTIMEO. Probe sockets stay non-blocking and reset the
 * connection when closed. sock_close shuts the connection down before closing, while sock_release
 * only closes the descriptor.
 */
#include "platform/socket.h"

#include "platform/posix/posix_socket_os.h"
#include "platform/posix/posix_wait.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

int fd_of(sock_t s) {
    return static_cast<int>(s);
}

} // namespace

sock_t sock_tcp_create() {
    int fd = posix_ipv4_socket(SOCK_STREAM);
    return fd < 0 ? SOCK_NONE : static_cast<sock_t>(fd);
}

// Turns off Nagle's algorithm so small writes go out at once.
bool sock_set_nodelay(sock_t s) {
    int one = 1;
    return setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool sock_connect(sock_t s, uint32_t ipv4, uint16_t port, Deadline deadline) {
    int fd = fd_of(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ipv4;
    // The flags are saved so that blocking mode can be restored once the connect is decided.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    bool connected = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    // A connect still in progress, or interrupted, is finished once the socket is writable.
    // SO_ERROR then tells success (0) from a refusal or other error. If the deadline passes first,
    // connected stays false.
    if (!connected && (errno == EINPROGRESS || errno == EINTR) &&
        posix_wait_fd(fd, POLLOUT, deadline) > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    // Blocking again: sends and sock_recv_some pass MSG_DONTWAIT, sock_recv_wait blocks under
    // the receive time-out.
    return connected && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int sock_wait(sock_t s, int what, Deadline deadline) {
    // Either flag, both or neither may be given. With neither, only a hang-up or error can end the
    // wait before the deadline.
    short events = static_cast<short>(((what & SOCK_WAIT_READ) ? POLLIN : 0) |
                                      ((what & SOCK_WAIT_WRITE) ? POLLOUT : 0));
    return posix_wait_fd(fd_of(s), events, deadline);
}

// Sends what the socket takes now. Returns the bytes sent, SOCK_NO_DATA when the send buffer is
// full, or -1 with the error set. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a 0
// return is reported as ECONNRESET.
int sock_send_some(sock_t s, const uint8_t *data, uint32_t len, SysError *error) {
    for (;;) {
        ssize_t n = send(fd_of(s), data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SOCK_NO_DATA;
        error->set_system(n == 0 ? ECONNRESET : errno);
        return -1;
    }
}

int sock_recv_some(sock_t s, uint8_t *buffer, uint32_t size, SysError *error) {
    for (;;) {
        ssize_t n = recv(fd_of(s), buffer, size, MSG_DONTWAIT);
        // 0 is passed through unchanged; on a stream socket it means the peer closed its side.
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SOCK_NO_DATA;
        error->set_system(errno);
        return -1;
    }
}

// *timeout_ms caches the SO_RCVTIMEO last set on this socket, with 0 meaning unknown. The option
// is rewritten only when the time left is shorter than the cached value.
int sock_recv_wait(sock_t s, uint8_t *buffer, uint32_t size, Deadline deadline,
                   uint32_t *timeout_ms, SysError *error) {
    int fd = fd_of(s);
    for (;;) {
        uint32_t left = deadline.left();
        if (left == 0) return sock_recv_some(s, buffer, size, error); // what came is taken
        // Example: 2500 ms left with 0 cached sets 2 s and 500000 µs and caches 2500. A later call
        // with 1000 ms left lowers the setting to 1000.
        if (*timeout_ms == 0 || left < *timeout_ms) {
            struct timeval tv;
            tv.tv_sec = static_cast<time_t>(left / 1000);
            tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
            if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
                error->set_system(errno);
                return -1;
            }
            *timeout_ms = left;
        }
        ssize_t n = recv(fd, buffer, size, 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error->set_system(errno);
            return -1;
        }
        // The time-out set earlier was shorter than the time left, or the socket does not
        // block: the rest of the wait is a poll, and the next wait sets its own time-out.
        *timeout_ms = 0;
        if (!deadline.passed()) {
            int ready = posix_wait_fd(fd, POLLIN, deadline);
            if (ready < 0) {
                error->set_system(errno);
                return -1;
            }
            // Readable but nothing received (SOCK_NO_DATA) loops back, which recomputes the time
            // left and blocks again.
            if (ready > 0) {
                int got = sock_recv_some(s, buffer, size, error);
                if (got != SOCK_NO_DATA) return got;
                continue;
            }
        }
        // The deadline passed with nothing received.
        return SOCK_NO_DATA;
    }
}

// Non-blocking for the probe's connect. A linger time of 0 makes closing the socket reset the
// connection instead of closing it normally.
bool sock_set_probe_mode(sock_t s) {
    int fd = fd_of(s);
    int flags = fcntl(fd, F_GETFL, 0);
    struct linger reset = {1, 0};
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0;
}

// NOT_STARTED when connect fails at once, leaving error untouched, and TIMEOUT when nothing
// happens within wait_ms or the wait fails. EXCEPTION when an event arrives without POLLOUT, and
// CONNECTED when SO_ERROR is 0. REFUSED, with the error number set, for any other pending error.
sock_probe_t sock_probe_connect(sock_t s, uint32_t ipv4, uint16_t port, uint32_t wait_ms,
                                SysError *error) {
    int fd = fd_of(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ipv4;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS)
        return SOCK_PROBE_NOT_STARTED;
    // Writable means finished either way; the socket's error tells which.
    short revents = 0;
    if (posix_wait_fd(fd, POLLOUT | POLLPRI, Deadline::in(wait_ms), &revents) <= 0)
        return SOCK_PROBE_TIMEOUT;
    if (!(revents & POLLOUT)) return SOCK_PROBE_EXCEPTION;
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) pending = errno;
    if (pending == 0) return SOCK_PROBE_CONNECTED;
    error->set_system(pending);
    return SOCK_PROBE_REFUSED;
}

// shutdown ends both directions of the connection for every descriptor that shares it, then this
// descriptor is closed.
void sock_close(sock_t s) {
    shutdown(fd_of(s), SHUT_RDWR);
    close(fd_of(s));
}

// Closes only this descriptor; the connection stays up for any other descriptor that refers to it.
void sock_release(sock_t s) {
    close(fd_of(s));
}
