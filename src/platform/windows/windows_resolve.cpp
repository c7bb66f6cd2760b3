/*
 * Resolves a host to one IPv4 address in network byte order: a dotted literal is parsed directly,
 * and any other name goes through a lookup whose first result is taken.
 */
#include "platform/resolve.h"

#include "platform/windows/windows_api.h"

#include <cstring>

bool resolve_ipv4(const char *host, uint32_t *addr) {
    if (!host || !addr) return false;
    WSADATA data;
    // Each call takes its own start of the socket layer and gives it back before returning.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    bool found = false;
    in_addr in;
    if (inet_pton(AF_INET, host, &in) == 1) {
        *addr = in.s_addr;
        found = true;
    } else {
        addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
            *addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
            freeaddrinfo(res);
            found = true;
        }
    }
    WSACleanup();
    return found;
}
