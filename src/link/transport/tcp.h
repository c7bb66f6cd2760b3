// The TCP transport, and the one connect sequence of every TCP and TLS link.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/transport/transport.h"
#include "platform/socket.h"

constexpr uint32_t VCI_TCP_PORT = 53983;

// Why tcp_connect failed: the step, and the system's error number where there is one.
struct ConnectFailure {
    enum Step { NONE, RESOLVE, SOCKET, NODELAY, CONNECT } step = NONE;
    int error = 0;
};

// A connected, non-blocking TCP socket to host:port with TCP_NODELAY, made by the deadline;
// SOCK_NONE with the failed step in *why. The caller words the failure its own way.
sock_t tcp_connect(const char *host, uint16_t port, Deadline deadline, ConnectFailure *why);

struct LinkParams;
class LinkHost;
// The start of a TCP or TLS open: its parameters and tag, and the LAN time-out; false when
// the link is already up.
bool start_lan_open(LinkHost &link, const LinkParams &params, int slot);

class TcpTransport : public Transport {
  public:
    // Takes over a connected socket (tcp_connect's, or one end of a socket pair).
    explicit TcpTransport(sock_t connected) : fd(connected) {}
    ~TcpTransport() override { close(); }

    bool is_open() const override { return fd != SOCK_NONE; }
    bool write(const uint8_t *frame, uint32_t len, Deadline deadline, SysError *why) override;
    int read(uint8_t *buffer, uint32_t size, Deadline deadline, SysError *why) override;
    void close() override;

  private:
    sock_t fd;
    uint32_t recv_timeout_ms = 0; // the receive time-out set on fd, 0 before the first wait
};
