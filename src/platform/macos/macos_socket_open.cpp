// Sockets on macOS: no SOCK_CLOEXEC, so close-on-exec is set after creation; SO_NOSIGPIPE
// keeps a send to a closed peer from raising SIGPIPE in the host.
#include "platform/posix/posix_socket_os.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

int posix_ipv4_socket(int type) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    int one = 1;
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
