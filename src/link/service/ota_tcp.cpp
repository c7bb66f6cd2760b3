// The direct TCP link of an update by address: no open command, no registry slot.
#include <cstdio>
#include <memory>

#include "link/j2534_com.h"
#include "link/transport/tcp.h"

namespace {

// The connect is bounded so that an unreachable address cannot hold the caller for minutes.
constexpr uint32_t OTA_CONNECT_WAIT_MS = 5000;
constexpr uint32_t OTA_DRAIN_MS = 100;
constexpr uint32_t OTA_DRAIN_SIZE = 256;

} // namespace

int32_t J2534_com::ota_connect_tcp(const char *host, uint16_t port) {
    if (transport && transport->is_open()) return ERR_DEVICE_IN_USE;
    lan_open = 1;
    comm_type = DEV_TYPE_LAN;
    snprintf(tag, sizeof tag, "ota_tcp");

    ConnectFailure failure;
    sock_t fd = tcp_connect(host, port, Deadline::in(OTA_CONNECT_WAIT_MS), &failure);
    if (failure.step == ConnectFailure::RESOLVE)
        return set_last_error("ota_connect_tcp: cannot resolve host %s", host);
    if (fd == SOCK_NONE) {
        const char *fmt = failure.step == ConnectFailure::SOCKET ? "socket() fail: %i"
                          : failure.step == ConnectFailure::NODELAY
                              ? "setsockopt TCP_NODELAY fail: %i"
                              : "connect() fail: %i";
        char text[LAST_ERROR_SIZE];
        snprintf(text, sizeof text, fmt, failure.error);
        store_last_error(text, false);
        log('E', "ota_connect_tcp: %s\n", text);
        return ERR_DEVICE_NOT_CONNECTED;
    }

    auto tcp = std::make_unique<TcpTransport>(fd);
    uint8_t scratch[OTA_DRAIN_SIZE];
    SysError why;
    tcp->read(scratch, sizeof scratch, Deadline::in(OTA_DRAIN_MS), &why);
    attach(DEV_TYPE_LAN, std::move(tcp));
    log('I', "ota_connect_tcp: connected to %s:%u\n", host, port);
    return STATUS_NOERROR;
}

int32_t J2534_com::ota_disconnect_tcp() {
    std::lock_guard<std::recursive_mutex> lock(cmd_mutex);
    if (transport && transport->is_open()) {
        transport->close();
        transport.reset();
        log('I', "ota_disconnect_tcp: disconnected\n");
    }
    lan_open = 0;
    return STATUS_NOERROR;
}
