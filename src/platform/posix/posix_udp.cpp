/*
 * UDP sockets bound to a local port on every IPv4 address. The receive time-out set at open bounds
 * a full-length wait. Shorter waits poll first and then receive without blocking, and sends are
 * retried after signals.
 */
#include "platform/udp.h"

#include "platform/posix/posix_socket_os.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The bound of one blocking receive (the datagram socket alone keeps one).
bool set_receive_timeout(int fd, uint32_t ms) {
    // Example: 1500 ms becomes 1 s and 500000 µs.
    struct timeval tv = {static_cast<time_t>(ms / 1000),
                         static_cast<suseconds_t>((ms % 1000) * 1000)};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

} // namespace

// Port 0 lets the system choose a port. A failed bind or time-out setting closes the socket and
// returns SOCK_NONE.
sock_t udp_open_bound(uint16_t port) {
    int fd = posix_ipv4_socket(SOCK_DGRAM);
    if (fd < 0) return SOCK_NONE;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        !set_receive_timeout(fd, UDP_RECEIVE_WAIT_MS)) {
        close(fd);
        return SOCK_NONE;
    }
    return static_cast<sock_t>(fd);
}

int udp_send_to(sock_t s, const uint8_t *data, uint32_t len, uint32_t ipv4, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ipv4;
    ssize_t n;
    // Retried only when a signal interrupted the call. Returns the bytes sent or -1.
    do {
        n = sendto(static_cast<int>(s), data, len, MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int udp_receive(sock_t s, uint8_t *buffer, uint32_t size, uint32_t wait_ms, uint32_t *from_ip,
                uint16_t *from_port) {
    // A full wait is one blocking receive, bounded by the socket's time-out; a shorter one
    // polls first, and none takes only what is there.
    int flags = MSG_TRUNC;
    // Example: wait_ms 0 receives without blocking. A wait below UDP_RECEIVE_WAIT_MS polls for up
    // to wait_ms first, returning 0 on time-out or -1 on failure. A wait at or above that constant
    // blocks for the socket's own time-out, however large wait_ms is.
    if (wait_ms < UDP_RECEIVE_WAIT_MS) {
        flags |= MSG_DONTWAIT;
        if (wait_ms > 0) {
            int ready = sock_wait(s, SOCK_WAIT_READ, Deadline::in(wait_ms));
            if (ready <= 0) return ready;
        }
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // With MSG_TRUNC, Linux returns the datagram's full length, which can exceed size when the
    // datagram was cut to fit.
    ssize_t n = recvfrom(static_cast<int>(s), buffer, size, flags,
                         reinterpret_cast<sockaddr *>(&from), &from_len);
    // Nothing waiting, the socket time-out expiring, or an interrupted call all count as 0 bytes.
    // from_ip stays in network byte order, while from_port is converted to host order.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    *from_ip = from.sin_addr.s_addr;
    *from_port = ntohs(from.sin_port);
    return static_cast<int>(n);
}
