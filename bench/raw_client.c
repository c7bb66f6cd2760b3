/*
 * Implements the raw_client calls over a blocking TCP socket. raw_connect sets fd and resets seq,
 * raw_exchange sends one frame and blocks until one whole response arrives, and raw_close releases
 * the socket. Calls on one raw_client must not overlap, since each exchange reuses out, in and
 * seq.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int raw_connect(raw_client *c, const char *addr, uint16_t port) {
    struct sockaddr_in sa;
    int one = 1;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) return -1;
    c->seq = 0;
    c->fd = socket(AF_INET, SOCK_STREAM, 0);
    if (c->fd < 0) return -1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(c->fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        close(c->fd);
        return -1;
    }
    /* The greeting, if the VCI sends one, within 50 ms. */
    struct pollfd p = {c->fd, POLLIN, 0};
    /* If nothing arrives within 50 ms, no greeting is assumed and the connect still succeeds; a
       greeting that does arrive is discarded. */
    if (poll(&p, 1, 50) > 0) {
        if (recv(c->fd, c->in, sizeof c->in, 0) < 0) return -1;
    }
    return 0;
}

long raw_exchange(raw_client *c, uint8_t cmd, const uint8_t *payload, size_t size) {
    size_t have = 0;
    c->out[0] = 0x55;
    c->out[1] = cmd;
    c->out[2] = (uint8_t)(size & 0xFF);
    c->out[3] = (uint8_t)((size >> 8) | (c->seq << 5));
    if (size) memcpy(c->out + 4, payload, size);
    c->out[4 + size] = 0;
    if (send(c->fd, c->out, size + 5, MSG_NOSIGNAL) != (ssize_t)(size + 5)) return -1;
    /* seq runs 0 through 6 and then wraps to 0, so 7 is never sent. */
    c->seq = c->seq >= 6 ? 0 : c->seq + 1;
    for (;;) {
        ssize_t n = recv(c->fd, c->in + have, sizeof c->in - have, 0);
        if (n <= 0) return -1;
        have += (size_t)n;
        if (have >= 4) {
            size_t len = c->in[2] | ((size_t)(c->in[3] & 0x1F) << 8);
            if (have >= len + 5) {
                /* Drops the 4-byte header so the payload starts at in[0]; any bytes received past
                   this frame are lost. */
                memmove(c->in, c->in + 4, len);
                return (long)len;
            }
        }
    }
}

void raw_close(raw_client *c) {
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
}
