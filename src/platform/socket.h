// IPv4 TCP sockets: connect, send and receive against one deadline.
#pragma once

#include <cstdint>

#include "platform/deadline.h"
#include "platform/sys_error.h"

// A socket handle; SOCK_NONE when there is none.
typedef intptr_t sock_t;
constexpr sock_t SOCK_NONE = -1;

// An IPv4 TCP socket, not inherited by child processes; SOCK_NONE on failure (the reason in
// sys_last_error()).
sock_t sock_tcp_create();
bool sock_set_nodelay(sock_t s);
// Connects to ipv4 (network byte order):port by the deadline. Sends and sock_recv_some never
// block afterwards; sock_recv_wait waits for the time left only.
bool sock_connect(sock_t s, uint32_t ipv4, uint16_t port, Deadline deadline);
// What a wait is for; a hang-up or an error on the socket ends it as well.
enum : int { SOCK_WAIT_READ = 1, SOCK_WAIT_WRITE = 2 };
// Waits until the socket is ready for `what` (or hung up, or failed) or the deadline passes:
// 1 ready, 0 passed, -1 the wait failed. Any descriptor number; a signal does not end it.
int sock_wait(sock_t s, int what, Deadline deadline);
// One send or receive that never waits: the count (> 0), SOCK_NO_DATA when the socket cannot
// take or give bytes now, 0 (receive only) when the peer closed, -1 on an error (its system
// number and text in *error).
constexpr int SOCK_NO_DATA = -2;
int sock_send_some(sock_t s, const uint8_t *data, uint32_t len, SysError *error);
int sock_recv_some(sock_t s, uint8_t *buffer, uint32_t size, SysError *error);
// One receive that waits for bytes until the deadline, as one blocking receive where the
// system allows it: the count (> 0), 0 when the peer closed, SOCK_NO_DATA when the deadline
// passed, -1 on an error (in *error). *timeout_ms is the receive time-out last set on the
// socket (0: none yet); it is set again only when the time left is shorter, so a steady
// exchange costs the receive alone.
int sock_recv_wait(sock_t s, uint8_t *buffer, uint32_t size, Deadline deadline,
                   uint32_t *timeout_ms, SysError *error);
// Sends all bytes by the deadline. False with the system error in *error: the send's own
// error, or the timed-out number when the peer stopped reading.
bool sock_send_all(sock_t s, const uint8_t *data, uint32_t len, Deadline deadline, SysError *error);
// Outcome of a connection probe.
enum sock_probe_t {
    SOCK_PROBE_CONNECTED,   // the peer accepted
    SOCK_PROBE_NOT_STARTED, // the connect failed at once
    SOCK_PROBE_TIMEOUT,     // no answer within the wait, or the wait failed
    SOCK_PROBE_EXCEPTION,   // an exceptional condition came instead
    SOCK_PROBE_REFUSED,     // the connect ended with a socket error (in *error)
};
// Makes the socket non-blocking and lets its close reset the connection at once (linger 0).
bool sock_set_probe_mode(sock_t s);
// Starts a connect to ipv4 (network byte order):port on a socket in probe mode and waits up to
// wait_ms for it to finish; handles every descriptor number. The socket stays open. A refusal's
// system error goes to *error.
sock_probe_t sock_probe_connect(sock_t s, uint32_t ipv4, uint16_t port, uint32_t wait_ms,
                                SysError *error);
// Shuts both directions down, then closes.
void sock_close(sock_t s);
// Closes without a shutdown.
void sock_release(sock_t s);

// Owns a socket until take() hands it on; released otherwise, also when the host's thread is
// cancelled while the socket waits.
class SockOwner {
  public:
    explicit SockOwner(sock_t s) : s_(s) {}
    ~SockOwner() {
        if (s_ != SOCK_NONE) sock_release(s_);
    }
    SockOwner(const SockOwner &) = delete;
    SockOwner &operator=(const SockOwner &) = delete;
    sock_t get() const { return s_; }
    sock_t take() {
        sock_t s = s_;
        s_ = SOCK_NONE;
        return s;
    }

  private:
    sock_t s_;
};
