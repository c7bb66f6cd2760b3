// Sockets on Linux: close-on-exec at creation; sends pass MSG_NOSIGNAL.
#include "platform/posix/posix_socket_os.h"

#include <sys/socket.h>

int posix_ipv4_socket(int type) {
    return socket(AF_INET, type | SOCK_CLOEXEC, 0);
}
