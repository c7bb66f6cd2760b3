#include "platform/udp.h"

#include "platform/windows/windows_socket.h"

namespace {

// The bound of one blocking receive (the datagram socket alone keeps one).
bool set_receive_timeout(sock_t s, uint32_t ms) {
    DWORD timeout = ms;
    return setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_RCVTIMEO,
                      reinterpret_cast<const char *>(&timeout), sizeof timeout) == 0;
}

} // namespace

sock_t udp_open_bound(uint16_t port) {
    sock_t s = windows_socket_create(SOCK_DGRAM, IPPROTO_UDP);
    if (s == SOCK_NONE) return SOCK_NONE;
    sockaddr_in addr = windows_ipv4_address(htonl(INADDR_ANY), port);
    if (bind(static_cast<SOCKET>(s), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        !set_receive_timeout(s, UDP_RECEIVE_WAIT_MS)) {
        sock_release(s);
        return SOCK_NONE;
    }
    return s;
}

int udp_send_to(sock_t s, const uint8_t *data, uint32_t len, uint32_t ipv4, uint16_t port) {
    sockaddr_in addr = windows_ipv4_address(ipv4, port);
    int n = sendto(static_cast<SOCKET>(s), reinterpret_cast<const char *>(data),
                   static_cast<int>(len), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    return n < 0 ? -1 : n;
}

int udp_receive(sock_t s, uint8_t *buffer, uint32_t size, uint32_t wait_ms, uint32_t *from_ip,
                uint16_t *from_port) {
    // A full wait is one blocking receive, bounded by the socket's time-out; a shorter one
    // polls first.
    if (wait_ms < UDP_RECEIVE_WAIT_MS) {
        int ready = sock_wait(s, SOCK_WAIT_READ, Deadline::in(wait_ms));
        if (ready <= 0) return ready;
    }
    sockaddr_in from{};
    int from_len = sizeof from;
    int n = recvfrom(static_cast<SOCKET>(s), reinterpret_cast<char *>(buffer),
                     static_cast<int>(size), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    *from_ip = from.sin_addr.s_addr;
    *from_port = ntohs(from.sin_port);
    if (n >= 0) return n;
    // A longer datagram is cut to the buffer, as elsewhere.
    int error = WSAGetLastError();
    if (error == WSAEMSGSIZE) return static_cast<int>(size);
    return error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAETIMEDOUT ? 0 : -1;
}
