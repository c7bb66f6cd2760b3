// The TCP transport: a socket to a VCI on the local network.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/transport.h"
#include "platform/socket.h"

class TcpTransport : public Transport {
  public:
    enum OpenResult { OPENED, SETUP_FAILED, UNREACHABLE };

    // Takes over a connected socket, or starts without one.
    explicit TcpTransport(sock_t adopted = SOCK_NONE) : lan_fd(adopted) {}
    ~TcpTransport() override;

    // Creates the socket and connects within connect_wait_ms; blocking receives wait at most
    // receive_timeout_ms. The reason of a failure goes to `why`.
    OpenResult open(const char *host, uint16_t port, uint32_t receive_timeout_ms,
                    uint32_t connect_wait_ms, char *why, size_t why_size);

    bool is_open() const override { return lan_fd != SOCK_NONE; }
    bool write(const uint8_t *frame, uint32_t len, uint32_t wait_ms, char *why,
               size_t why_size) override;
    int read(uint8_t *buffer, uint32_t size, uint32_t wait_ms) override;
    void close() override;
    // Blocking receives until data or the time-out: each waits up to the socket's receive
    // time-out, so a silent peer costs up to that much past timeout_ms.
    int sock_receive(uint8_t *buffer, uint32_t size, uint32_t timeout_ms) override;

  private:
    // Sets the socket's receive time-out when it differs from the one in place.
    bool receive_wait(uint32_t ms);

    sock_t lan_fd;
    uint32_t open_wait_ms = 0; // the receive time-out given to open, for sock_receive
    uint32_t wait_in_place_ms = 0;
};
