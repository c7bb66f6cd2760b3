/*
 * The poll-based wait. After a signal it polls again with the time still left. When poll times out
 * before the deadline has really passed, it returns 1 without setting revents, so the caller
 * retries its operation.
 */
#include "platform/posix/posix_wait.h"

#include <cerrno>

int posix_wait_fd(int fd, short events, Deadline deadline, short *revents) {
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(deadline.left()));
        if (n > 0) {
            if (revents) *revents = p.revents;
            return 1;
        }
        if (n == 0) return deadline.passed() ? 0 : 1; // poll rounds down; look again
        if (errno != EINTR) return -1;
    }
}
