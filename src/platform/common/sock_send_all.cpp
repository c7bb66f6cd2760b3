/*
 * Sends a whole buffer by repeating partial sends and waiting for the socket to become writable
 * whenever a send would block, until the deadline passes.
 */
#include "platform/socket.h"
#include "platform/sys_error.h"

bool sock_send_all(sock_t s, const uint8_t *data, uint32_t len, Deadline deadline,
                   SysError *error) {
    uint32_t sent = 0;
    while (sent < len) {
        int n = sock_send_some(s, data + sent, len - sent, error);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        // Any other failure returns with the error that sock_send_some recorded.
        if (n != SOCK_NO_DATA) return false;
        int ready = sock_wait(s, SOCK_WAIT_WRITE, deadline);
        if (ready > 0) continue;
        error->set_system(ready == 0 ? sys_err_timed_out() : sys_last_error());
        return false;
    }
    return true;
}
