// The TCP link to a VCI on the local network.
#include "link/transport/tcp.h"

#include <cstdio>
#include <memory>

#include <j2534vk/j2534vk.h>

#include "common/link_kinds.h"
#include "link/transport/link_host.h"
#include "log/j2534_log.h"
#include "platform/resolve.h"
#include "platform/sys_error.h"

namespace {

// Seconds; open_tcp_link turns it into a 2000 ms deadline and names it in the timeout text.
constexpr uint32_t CONNECT_WAIT_S = 2;

// No retry, no before-close step and no send-failure label; true makes one read take the VCI's
// greeting before the open command.
const LinkParams TCP_LINK = {DEV_TYPE_LAN, "close", nullptr, nullptr, nullptr, true};

} // namespace

// Params are set before the in-use check, so a refused open still leaves them set. Returns false
// while the link is up, which open_tcp_link reports as ERR_DEVICE_IN_USE; otherwise sets the TCP
// kind's time-out and the "j" tag.
bool start_lan_open(LinkHost &link, const LinkParams &params, int slot) {
    link.set_params(params);
    if (link.link_up()) return false;
    link.set_timeout(link_kind(LINK_TCP)->timeout_ms);
    char tag[16];
    snprintf(tag, sizeof tag, "j%i", slot);
    link.set_tag(tag);
    return true;
}

// On failure returns SOCK_NONE with the failed step in why; SockOwner closes the socket on every
// failed path, and take() hands it over only after a connect.
sock_t tcp_connect(const char *host, uint16_t port, Deadline deadline, ConnectFailure *why) {
    log_write_pending(); // the lines so far are on disk before the wait
    uint32_t ip = 0;
    if (!resolve_ipv4(host, &ip)) {
        // Only the step is set here; why's error stays as it was.
        why->step = ConnectFailure::RESOLVE;
        return SOCK_NONE;
    }
    SockOwner fd(sock_tcp_create());
    if (fd.get() == SOCK_NONE) {
        *why = {ConnectFailure::SOCKET, sys_last_error()};
        return SOCK_NONE;
    }
    if (!sock_set_nodelay(fd.get())) {
        *why = {ConnectFailure::NODELAY, sys_last_error()};
    } else if (!sock_connect(fd.get(), ip, port, deadline)) {
        *why = {ConnectFailure::CONNECT,
                deadline.passed() ? sys_err_timed_out() : sys_last_error()};
    } else {
        return fd.take();
    }
    return SOCK_NONE;
}

bool TcpTransport::write(const uint8_t *frame, uint32_t len, Deadline deadline, SysError *why) {
    if (fd == SOCK_NONE)
        why->set_system(sys_err_conn_reset());
    else if (sock_send_all(fd, frame, len, deadline, why))
        return true;
    // A missing socket and a failed send both end in close.
    close(); // a frame cut short leaves the stream unusable
    return false;
}

int TcpTransport::read(uint8_t *buffer, uint32_t size, Deadline deadline, SysError *why) {
    // Starts at zero so that with no socket the branch below reports a reset.
    int n = 0;
    if (fd != SOCK_NONE) {
        n = sock_recv_wait(fd, buffer, size, deadline, &recv_timeout_ms, why);
        if (n > 0) return n;
        if (n == SOCK_NO_DATA) return IO_NOTHING;
    }
    // Zero means the peer closed; other negative results keep why as the receive left it.
    if (n == 0) why->set_system(sys_err_conn_reset()); // closed by the peer, or no socket
    close();
    return IO_GONE;
}

void TcpTransport::close() {
    // A second call finds SOCK_NONE and returns.
    if (fd == SOCK_NONE) return;
    sock_close(fd);
    fd = SOCK_NONE;
}

int32_t open_tcp_link(LinkHost &link, const char *host, int slot) {
    if (!start_lan_open(link, TCP_LINK, slot)) return ERR_DEVICE_IN_USE;

    ConnectFailure failure;
    sock_t fd = tcp_connect(host, static_cast<uint16_t>(VCI_TCP_PORT),
                            Deadline::in(CONNECT_WAIT_S * 1000), &failure);
    if (fd == SOCK_NONE) {
        char why[LAST_ERROR_SIZE];
        // The default case covers CONNECT.
        switch (failure.step) {
        case ConnectFailure::RESOLVE:
            snprintf(why, sizeof why, "Invalid address or host not resolved: %s", host);
            break;
        case ConnectFailure::SOCKET:
            snprintf(why, sizeof why, "Creating socket fail: %i", failure.error);
            break;
        case ConnectFailure::NODELAY:
            snprintf(why, sizeof why, "Creating socket fail 0: %i", failure.error);
            break;
        default:
            snprintf(why, sizeof why, "Connect timeout (%ds) or fail",
                     static_cast<int>(CONNECT_WAIT_S));
            break;
        }
        link.store_last_error(why, false);
        // Only a connect failure names the host in the log line.
        if (failure.step == ConnectFailure::CONNECT)
            link.log('E', "open_lan %s > %s\n", host, why);
        else
            link.log('E', "open_lan > %s\n", why);
        return ERR_DEVICE_NOT_CONNECTED;
    }

    uint32_t elapsed = 0;
    int32_t status =
        link.start_session(std::make_unique<TcpTransport>(fd), TCP_LINK, host, slot, &elapsed);
    if (status != STATUS_NOERROR) {
        char reason[LAST_ERROR_SIZE];
        link.copy_last_error(reason, sizeof reason);
        // The reason is whatever start_session stored as the last error.
        link.log('E', "open_lan > %s, %i\n", reason, static_cast<int>(elapsed));
        return status;
    }
    link.log('I', "open %s > ok %ums\n", host, elapsed);
    return STATUS_NOERROR;
}
