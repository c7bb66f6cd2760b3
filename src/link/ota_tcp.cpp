// The direct TCP link of an update by address: no open command, no registry slot.
#include <cstdio>
#include <memory>

#include "link/j2534_com.h"
#include "link/lan.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "platform/sys_error.h"
#include "scan/net_util.h"

namespace {

// The connect is bounded so that an unreachable address cannot hold the caller for minutes.
constexpr uint32_t OTA_CONNECT_WAIT_MS = 5000;
// Right after connect, bytes already waiting on the new socket are read into a stack buffer and
// dropped; this read waits at most this long.
constexpr uint32_t OTA_DRAIN_MS = 100;
// At most this many bytes are drained; anything beyond stays queued on the socket.
constexpr uint32_t OTA_DRAIN_SIZE = 256;

} // namespace

// Connects a raw TCP socket and attaches it as the link's LAN transport without sending an open
// command. It refuses with ERR_DEVICE_IN_USE while a transport is open.
int32_t J2534_com::ota_connect_tcp(const char *host, uint16_t port) {
    if (transport && transport->is_open()) return ERR_DEVICE_IN_USE;
    // lan_open, comm_type and tag are set before any step can fail, and no failure path below
    // resets them.
    lan_open = 1;
    comm_type = DEV_TYPE_LAN;
    snprintf(tag, sizeof tag, "ota_tcp");

    sock_t fd = SOCK_NONE;
    // fail captures fd by reference, so it releases whatever socket exists when it runs. It stores
    // and logs the formatted reason and always yields ERR_DEVICE_NOT_CONNECTED.
    auto fail = [&](const char *fmt, int value) {
        if (fd != SOCK_NONE) sock_release(fd);
        char text[LAST_ERROR_SIZE];
        snprintf(text, sizeof text, fmt, value);
        store_last_error(text, false);
        log('E', "ota_connect_tcp: %s\n", text);
        return static_cast<int32_t>(ERR_DEVICE_NOT_CONNECTED);
    };
    fd = sock_tcp_create();
    // The error code is read as an argument before fail runs, so the sock_release inside fail
    // cannot overwrite it.
    if (fd == SOCK_NONE) return fail("socket() fail: %i", sys_last_error());
    uint32_t ip = 0;
    // A resolve failure bypasses fail, so the socket is released by hand and the status is
    // whatever set_last_error returns.
    if (!resolve_ipv4(host, &ip)) {
        sock_release(fd);
        return set_last_error("ota_connect_tcp: cannot resolve host %s", host);
    }
    if (!sock_set_nodelay(fd)) return fail("setsockopt TCP_NODELAY fail: %i", sys_last_error());
    // timeout_ms is the link's own receive timeout and bounds each blocking receive on this
    // socket.
    if (!sock_set_receive_timeout(fd, timeout_ms))
        return fail("setsockopt SO_RCVTIMEO fail: %i", sys_last_error());
    if (!sock_connect(fd, ip, port, OTA_CONNECT_WAIT_MS))
        return fail("connect() fail: %i", sys_last_error());

    // From here the TcpTransport owns fd, and fail is never called again.
    auto tcp = std::make_unique<TcpTransport>(fd);
    uint8_t scratch[OTA_DRAIN_SIZE];
    // The drain's result is ignored; an empty socket just costs the wait.
    tcp->sock_receive(scratch, sizeof scratch, OTA_DRAIN_MS);
    attach(DEV_TYPE_LAN, std::move(tcp));
    log('I', "ota_connect_tcp: connected to %s:%u\n", host, port);
    return STATUS_NOERROR;
}

// Holds cmd_mutex while closing. Being recursive, it can be taken by a thread that already holds
// it. lan_open is cleared and STATUS_NOERROR returned even when nothing was open.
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
