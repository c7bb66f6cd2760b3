#include "transport/sim_tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vcisim {

int listen_tcp(const std::string &addr, uint16_t port, uint16_t &bound) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // With port 0 the kernel picks a free port, and getsockname below reports it through bound.
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Allows rebinding a port whose earlier connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || ::listen(fd, 8) != 0) {
        // errno is saved before close, which may overwrite it.
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    sockaddr_in got{};
    socklen_t glen = sizeof(got);
    getsockname(fd, reinterpret_cast<sockaddr *>(&got), &glen);
    bound = ntohs(got.sin_port);
    return fd;
}

std::unique_ptr<Stream> accept_tcp(int listen_fd) {
    sockaddr_in peer{};
    socklen_t plen = sizeof(peer);
    // The listening socket is non-blocking, so this fails at once when no connection is pending.
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &plen,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // If the address cannot be formatted, the name keeps "?".
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof(addr));
    return make_fd_stream(fd, std::string(addr) + ":" + std::to_string(ntohs(peer.sin_port)));
}

} // namespace vcisim
