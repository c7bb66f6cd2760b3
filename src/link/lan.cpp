// Link lifecycle and the TCP link to a VCI on the local network.
#include "link/lan.h"

#include <cstdio>

#include "link/j2534_com.h"
#include "link/last_error.h"
#include "link/scratch.h"
#include "log/j2534_log.h"
#include "platform/platform.h"
#include "platform/sys_error.h"
#include "scan/net_util.h"

namespace {

// Seconds open_lan allows for the TCP connect. It is passed to open as milliseconds (×1000), and a
// failed connect prints it back in seconds, so 2 gives "Connect timeout (2s) or fail".
constexpr uint32_t CONNECT_WAIT_S = 2;
// How long open_lan reads, and then throws away, whatever the new socket delivers before the open
// command is sent.
constexpr uint32_t DRAIN_WINDOW_MS = 100;

} // namespace

TcpTransport::~TcpTransport() {
    // close() leaves lan_fd at SOCK_NONE, so a transport that was already closed is not released a
    // second time here.
    if (lan_fd != SOCK_NONE) sock_release(lan_fd);
}

TcpTransport::OpenResult TcpTransport::open(const char *host, uint16_t port,
                                            uint32_t receive_timeout_ms, uint32_t connect_wait_ms,
                                            char *why, size_t why_size) {
    // Every failure path goes through here. It formats the reason into `why`, releases whatever
    // socket was created so far, and leaves lan_fd at SOCK_NONE, so is_open() reads false after
    // any failed open.
    auto fail = [&](OpenResult result, const char *fmt, auto value) {
        snprintf(why, why_size, fmt, value);
        if (lan_fd != SOCK_NONE) sock_release(lan_fd);
        lan_fd = SOCK_NONE;
        return result;
    };
    lan_fd = sock_tcp_create();
    if (lan_fd == SOCK_NONE)
        return fail(SETUP_FAILED, "Creating socket fail: %i", sys_last_error());
    uint32_t ip = 0;
    if (!resolve_ipv4(host, &ip))
        return fail(SETUP_FAILED, "Invalid address or host not resolved: %s", host);
    if (!sock_set_nodelay(lan_fd))
        return fail(SETUP_FAILED, "Creating socket fail 0: %i", sys_last_error());
    if (!sock_set_receive_timeout(lan_fd, receive_timeout_ms))
        return fail(SETUP_FAILED, "Creating socket fail 1: %i", sys_last_error());
    // Both start at the open's receive time-out. open_wait_ms is what sock_receive restores later,
    // and wait_in_place_ms lets receive_wait skip the system call while the time-out is unchanged.
    open_wait_ms = wait_in_place_ms = receive_timeout_ms;
    // Only a failed connect is UNREACHABLE. Failures while creating the socket, resolving the host
    // or setting its options are SETUP_FAILED, and open_lan logs the host name only for
    // UNREACHABLE.
    if (!sock_connect(lan_fd, ip, port, connect_wait_ms))
        return fail(UNREACHABLE, "Connect timeout (%ds) or fail",
                    static_cast<int>(connect_wait_ms / 1000));
    return OPENED;
}

bool TcpTransport::write(const uint8_t *frame, uint32_t len, uint32_t wait_ms, char *why,
                         size_t why_size) {
    int error = 0;
    // On a send failure the system error text goes to `why` and the socket is closed, so link_up
    // turns false and later reads return IO_GONE.
    if (sock_send_all(lan_fd, frame, len, wait_ms, &error)) return true;
    sys_error_text(why, why_size, error);
    close();
    return false;
}

bool TcpTransport::receive_wait(uint32_t ms) {
    // Keeps the socket option unchanged when the same wait is asked again, as repeated reads with
    // one time-out usually do.
    if (ms == wait_in_place_ms) return true;
    if (!sock_set_receive_timeout(lan_fd, ms)) return false;
    wait_in_place_ms = ms;
    return true;
}

// One blocking receive bounded by the socket's time-out: a single system call per read.
int TcpTransport::read(uint8_t *buffer, uint32_t size, uint32_t wait_ms) {
    if (lan_fd == SOCK_NONE) return IO_GONE;
    // A zero wait polls without blocking and returns any non-negative count, 0 included, as it is.
    // With a wait, the socket's time-out is set to it and one receive is made. SOCK_NO_DATA
    // becomes IO_NOTHING and keeps the socket open.
    if (wait_ms == 0) {
        int n = sock_wait_receive(lan_fd, buffer, size, 0);
        if (n >= 0) return n;
    } else if (receive_wait(wait_ms)) {
        int n = sock_receive_once(lan_fd, buffer, size);
        if (n > 0) return n;
        if (n == SOCK_NO_DATA) return IO_NOTHING;
    }
    // Reached on a negative poll result, on a failure to set the time-out, and on any receive
    // result other than data or SOCK_NO_DATA. The socket is closed, so the transport no longer
    // counts as open.
    close();
    return IO_GONE;
}

void TcpTransport::close() {
    if (lan_fd == SOCK_NONE) return;
    sock_close(lan_fd);
    lan_fd = SOCK_NONE;
}

int TcpTransport::sock_receive(uint8_t *buffer, uint32_t size, uint32_t timeout_ms) {
    // Restores the time-out given to open, because read may have left a different one in place.
    if (lan_fd == SOCK_NONE || !receive_wait(open_wait_ms)) return -1;
    uint32_t start = GetTickCount();
    // Repeats only on SOCK_NO_DATA. Example: with a 1000 ms open time-out and timeout_ms 100, the
    // first receive alone may block for 1000 ms before the loop checks the clock again.
    while (lan_fd != SOCK_NONE && GetTickDiff(start, GetTickCount()) <= timeout_ms) {
        int n = sock_receive_once(lan_fd, buffer, size);
        if (n > 0) return n;
        if (n != SOCK_NO_DATA) return -1; // closed by the peer or failed: no data will come
    }
    return -1;
}

J2534_com::J2534_com() = default;

J2534_com::~J2534_com() {
    release_ble();
}

// The swap happens under cmd_mutex, so no exchange runs while the transport changes. Moving in the
// new one destroys the old one, which releases its socket without sending the close command.
void J2534_com::attach(uint8_t type, std::unique_ptr<Transport> link) {
    std::lock_guard<std::recursive_mutex> lock(cmd_mutex);
    comm_type = type;
    transport = std::move(link);
}

int32_t J2534_com::dev_open(uint8_t type, const char *address, int slot) {
    comm_type = type;
    switch (type) {
    case DEV_TYPE_LAN:
        close_link = &J2534_com::close_lan;
        return open_lan(address, VCI_TCP_PORT, slot);
    case DEV_TYPE_BLUETOOTH_MAC:
        timeout_ms = 1000;
        close_link = &J2534_com::close_ble;
        return open_ble_mac(address, slot);
    case DEV_TYPE_SERIAL:
        timeout_ms = 2000;
        close_link = &J2534_com::close_serial;
        return open_serial(address, slot);
    default:
        log('E', "open name: %s > ERR_DEVICE_NOT_CONNECTED\n", address);
        return ERR_DEVICE_NOT_CONNECTED;
    }
}

int32_t J2534_com::dev_close() {
    // Held so that a close cannot interleave with an exchange running on another thread.
    std::lock_guard<std::recursive_mutex> lock(cmd_mutex);
    return close_link ? (this->*close_link)() : ERR_DEVICE_NOT_CONNECTED;
}

int J2534_com::sock_receive(uint8_t *buffer, uint32_t size, uint32_t wait_ms) {
    return transport ? transport->sock_receive(buffer, size, wait_ms) : -1;
}

int32_t J2534_com::open_lan(const char *host, uint32_t port, int slot) {
    // A second open while a transport is open is refused, and the open one is left as it is.
    if (transport && transport->is_open()) return ERR_DEVICE_IN_USE;
    timeout_ms = 1000;
    lan_open = 1;
    snprintf(tag, sizeof tag, "j%i", slot);

    auto tcp = std::make_unique<TcpTransport>();
    char why[LAST_ERROR_SIZE];
    // The 1000 ms link time-out set above becomes the socket's receive time-out, and the connect
    // may take CONNECT_WAIT_S × 1000 = 2000 ms.
    TcpTransport::OpenResult opened = tcp->open(host, static_cast<uint16_t>(port), timeout_ms,
                                                CONNECT_WAIT_S * 1000, why, sizeof why);
    if (opened != TcpTransport::OPENED) {
        lan_open = 0;
        // The reason is stored without logging, so the single error line written below carries it.
        store_last_error(why, false);
        if (opened == TcpTransport::UNREACHABLE)
            log('E', "open_lan %s > %s\n", host, why);
        else
            log('E', "open_lan > %s\n", why);
        return ERR_DEVICE_NOT_CONNECTED;
    }

    // Bytes already waiting on the socket are read into this thread's answer area and dropped, so
    // they are not parsed as the answer to the open command. This call can block for up to the
    // receive time-out.
    tcp->sock_receive(thread_scratch().answer, FRAME_MAX, DRAIN_WINDOW_MS);
    attach(DEV_TYPE_LAN, std::move(tcp));

    uint32_t elapsed = 0;
    // The transport is attached first because session_command goes through send_command on it. On
    // failure it is closed but stays attached, so is_open() turns false.
    int32_t status = session_command(J2534_CMD_OPEN, &elapsed);
    if (status != STATUS_NOERROR) {
        log('E', "open_lan > %s, %i\n", reason().text, static_cast<int>(elapsed));
        transport->close();
        lan_open = 0;
        return status;
    }
    // The log slot is taken only once the VCI has accepted the open.
    dev_index = static_cast<uint16_t>(slot);
    log_session_start(slot);
    log('I', "open %s > ok %ums\n", host, elapsed);
    return STATUS_NOERROR;
}

int32_t J2534_com::close_lan() {
    uint32_t elapsed = 0;
    // The close command is sent only while the transport is open. Its status is ignored, so
    // close_lan always reports success; elapsed stays 0 when nothing was sent.
    if (transport && transport->is_open()) {
        session_command(J2534_CMD_CLOSE, &elapsed);
        transport->close();
    }
    log('I', "close > ok %ums\n", elapsed);
    log_session_end(dev_index);
    lan_open = 0;
    return STATUS_NOERROR;
}

int32_t J2534_com::session_command(uint8_t cmd, uint32_t *elapsed_ms) {
    // The open and close commands answer with the status word alone, which is 2 bytes.
    uint8_t resp[2];
    uint32_t resp_len = sizeof resp;
    return send_command(cmd, nullptr, 0, resp, &resp_len, timeout_ms, elapsed_ms);
}
