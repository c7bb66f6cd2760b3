// IPv4 TCP sockets with deadlines on connect, send and receive.
#pragma once

#include <cstdint>

// A socket handle; SOCK_NONE when there is none.
typedef intptr_t sock_t;
constexpr sock_t SOCK_NONE = -1;

// A blocking IPv4 TCP socket, not inherited by child processes; SOCK_NONE on failure
// (the reason in sys_last_error()).
sock_t sock_tcp_create();
bool sock_set_nodelay(sock_t s);
// Time-out of one blocking receive.
bool sock_set_receive_timeout(sock_t s, uint32_t ms);
// Connects to ipv4 (network byte order):port within wait_ms; the socket is blocking again
// afterwards. A signal does not restart the wait.
bool sock_connect(sock_t s, uint32_t ipv4, uint16_t port, uint32_t wait_ms);
// Sends all bytes within wait_ms. False with the system error number in *error: the send's
// own error, or the timed-out number when the peer stopped reading.
bool sock_send_all(sock_t s, const uint8_t *data, uint32_t len, uint32_t wait_ms, int *error);
// Waits at most wait_ms for bytes: their count, 0 when none came (or a signal came first),
// -1 when the peer closed or the socket failed.
int sock_wait_receive(sock_t s, uint8_t *buffer, uint32_t size, uint32_t wait_ms);
// Waits at most wait_ms until bytes can be received or the peer closed: 1, 0 when the time
// passed, -1 on an error.
int sock_wait_readable(sock_t s, uint32_t wait_ms);
// One receive bounded by the socket's receive time-out: the count, 0 when the peer closed,
// SOCK_NO_DATA when the time-out passed or a signal came first, -1 on an error.
constexpr int SOCK_NO_DATA = -2;
int sock_receive_once(sock_t s, uint8_t *buffer, uint32_t size);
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
// wait_ms for it to finish; handles every descriptor number. The socket stays open.
sock_probe_t sock_probe_connect(sock_t s, uint32_t ipv4, uint16_t port, uint32_t wait_ms,
                                int *error);
// Shuts both directions down, then closes.
void sock_close(sock_t s);
// Closes without a shutdown.
void sock_release(sock_t s);
