/*
 * The default receive for stream links: repeats read until bytes come, the peer goes or timeout_ms
 * passes, giving -1 for the last two.
 */
#include "link/transport.h"

#include "platform/platform.h"

int Transport::sock_receive(uint8_t *buffer, uint32_t size, uint32_t timeout_ms) {
    uint32_t start = GetTickCount();
    for (;;) {
        uint32_t spent = GetTickDiff(start, GetTickCount());
        if (spent > timeout_ms) return -1;
        int n = read(buffer, size, timeout_ms - spent);
        if (n > 0) return n;
        if (n == IO_GONE) return -1;
    }
}
