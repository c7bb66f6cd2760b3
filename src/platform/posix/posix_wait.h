// The one descriptor wait of the POSIX layer (sockets and terminals): poll, so any descriptor
// number works.
#pragma once

#include <poll.h>

#include "platform/deadline.h"

// Waits for the events (POLLIN, POLLOUT) until the deadline: 1 when something came (what, in
// *revents, may be POLLHUP or POLLERR instead), 0 when the deadline passed, -1 when the wait
// failed. A signal only re-checks the time left.
int posix_wait_fd(int fd, short events, Deadline deadline, short *revents = nullptr);
