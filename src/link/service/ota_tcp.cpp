// The direct TCP link of an update by address: no open command, no registry slot.
#include <cstdio>
#include <memory>

#include <j2534vk/j2534vk.h>

#include "common/link_kinds.h"
#include "link/j2534_com.h"
#include "link/service/ota.h"
#include "link/transport/link_host.h"
#include "link/transport/tcp.h"

namespace {

// The connect is bounded so that an unreachable address cannot hold the caller for minutes.
constexpr uint32_t OTA_CONNECT_WAIT_MS = 5000;
// The wait of the one read after connect that drops bytes already waiting on the socket.
constexpr uint32_t OTA_DRAIN_MS = 100;
// At most this many bytes are drained; the rest stay queued.
constexpr uint32_t OTA_DRAIN_SIZE = 256;

} // namespace

// Refuses while the link is up. The tag set next is not undone when connecting fails.
int32_t ota_connect_tcp(LinkHost &link, const char *host, uint16_t port) {
    if (link.link_up()) return ERR_DEVICE_IN_USE;
    link.set_tag("ota_tcp");

    ConnectFailure failure;
    // tcp_connect reports the failing step in failure, and the whole attempt is bounded by the
    // deadline.
    sock_t fd = tcp_connect(host, port, Deadline::in(OTA_CONNECT_WAIT_MS), &failure);
    // A resolve failure is checked by step rather than by fd. It is stored with a different flag,
    // not logged here, and returns ERR_FAILED instead of ERR_DEVICE_NOT_CONNECTED.
    if (failure.step == ConnectFailure::RESOLVE) {
        char text[LAST_ERROR_SIZE];
        snprintf(text, sizeof text, "ota_connect_tcp: cannot resolve host %s", host);
        link.store_last_error(text, true);
        return ERR_FAILED;
    }
    if (fd == SOCK_NONE) {
        // Any step other than SOCKET or NODELAY is reported as a connect failure.
        const char *fmt = failure.step == ConnectFailure::SOCKET ? "socket() fail: %i"
                          : failure.step == ConnectFailure::NODELAY
                              ? "setsockopt TCP_NODELAY fail: %i"
                              : "connect() fail: %i";
        char text[LAST_ERROR_SIZE];
        snprintf(text, sizeof text, fmt, failure.error);
        link.store_last_error(text, false);
        link.log('E', "ota_connect_tcp: %s\n", text);
        return ERR_DEVICE_NOT_CONNECTED;
    }

    auto tcp = std::make_unique<TcpTransport>(fd);
    uint8_t scratch[OTA_DRAIN_SIZE];
    SysError why;
    // The drain read's result and why are ignored; an empty socket only costs the wait.
    tcp->read(scratch, sizeof scratch, Deadline::in(OTA_DRAIN_MS), &why);
    link.attach(DEV_TYPE_LAN, std::move(tcp));
    link.log('I', "ota_connect_tcp: connected to %s:%u\n", host, port);
    return STATUS_NOERROR;
}

// Closes the transport under hold and returns STATUS_NOERROR whether or not a link was up.
int32_t ota_disconnect_tcp(J2534_com &link) {
    auto held = link.hold();
    if (link.link_up()) {
        link.close_transport();
        link.log('I', "ota_disconnect_tcp: disconnected\n");
    }
    return STATUS_NOERROR;
}
