#include "platform/udp.h"

#include "platform/windows/windows_api.h"

#include "platform/windows/windows_socket.h"

sock_t udp_open_bound(uint16_t port) {
    sock_t s = windows_socket_create(SOCK_DGRAM, IPPROTO_UDP);
    if (s == SOCK_NONE) return SOCK_NONE;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(static_cast<SOCKET>(s), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        sock_release(s);
        return SOCK_NONE;
    }
    return s;
}

int udp_send_to(sock_t s, const uint8_t *data, uint32_t len, uint32_t ipv4, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ipv4;
    int n = sendto(static_cast<SOCKET>(s), reinterpret_cast<const char *>(data),
                   static_cast<int>(len), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    return n < 0 ? -1 : n;
}

int udp_receive(sock_t s, uint8_t *buffer, uint32_t size, uint32_t wait_ms) {
    SOCKET sock = static_cast<SOCKET>(s);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock, &readable);
    timeval tv = {static_cast<long>(wait_ms / 1000), static_cast<long>((wait_ms % 1000) * 1000)};
    int ready = select(0, &readable, nullptr, nullptr, &tv);
    if (ready == 0) return 0;
    if (ready < 0) return -1;
    int n = recv(sock, reinterpret_cast<char *>(buffer), static_cast<int>(size), 0);
    if (n >= 0) return n;
    // A longer datagram is cut to the buffer, as elsewhere.
    int error = WSAGetLastError();
    if (error == WSAEMSGSIZE) return static_cast<int>(size);
    return error == WSAEWOULDBLOCK || error == WSAECONNRESET ? 0 : -1;
}
