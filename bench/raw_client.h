/* A client of the VCI's frame protocol with nothing else in it: fixed buffers, no formatting,
 * blocking reads. The benchmarks measure the library against it. */
#ifndef RAW_CLIENT_H
#define RAW_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raw_client {
    int fd;
    unsigned seq;
    uint8_t out[8192];
    uint8_t in[33000];
} raw_client;

/* Connects to the VCI at addr:port as the library does (TCP_NODELAY) and drains its greeting.
 * 0 on success. */
int raw_connect(raw_client *c, const char *addr, uint16_t port);
/* Sends one request frame and reads its response; returns the payload length (the payload
 * is c->in), or -1 when the connection fails. */
long raw_exchange(raw_client *c, uint8_t cmd, const uint8_t *payload, size_t size);
void raw_close(raw_client *c);

#ifdef __cplusplus
}
#endif

#endif
