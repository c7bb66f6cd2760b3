// The boot-loader protocol of a link: packets over UDP, TCP or the relay, with retries.
#include <cstdio>
#include <cstring>
#include <memory>

#include "link/boot_packet.h"
#include "link/j2534_com.h"
#include "link/transport/tcp.h"
#include "link/wire.h"
#include "platform/platform.h"
#include "platform/sys_error.h"
#include "platform/udp.h"
#include "scan/net_util.h"

namespace {

// The socket opened by boot_udp_open is bound to this local port; requests go to the VCI's port
// below.
constexpr uint16_t BOOT_UDP_LOCAL_PORT = 50003;
constexpr uint16_t BOOT_UDP_VCI_PORT = 50002;
// boot_udp_recv waits on the socket in slices no longer than this.
constexpr uint32_t BOOT_UDP_WAIT_MS = 100;
// This is the size of the receive buffer, so no datagram larger than 1446 bytes is taken whole.
constexpr uint32_t BOOT_UDP_BUFFER = 1446;
// This bounds both the TCP connect in boot_connect and each stream write in boot_send.
constexpr uint32_t BOOT_TCP_WAIT_MS = 10000;
constexpr int BOOT_ATTEMPTS = 3;
constexpr uint32_t BOOT_CMD_WAIT_MS = 4000;

} // namespace

// Records the type, then opens by transport. UDP types only open a bound socket. TCP types make a
// new connection to VCI_TCP_PORT, and attach makes it the link's transport. Resolve and socket
// failures become the last error; any other failure, such as a timeout, is only logged.
int32_t J2534_com::boot_connect(uint16_t type, const char *host) {
    boot_dev_type = type;
    if (boot_type_is_udp(type)) return boot_udp_open(host);
    if (!boot_type_is_tcp(type)) return BOOT_ERR_TYPE;

    log('I', "boot_connect: TCP to %s:%d\n", host, static_cast<int>(VCI_TCP_PORT));
    ConnectFailure failure;
    sock_t fd = tcp_connect(host, static_cast<uint16_t>(VCI_TCP_PORT),
                            Deadline::in(BOOT_TCP_WAIT_MS), &failure);
    if (failure.step == ConnectFailure::RESOLVE)
        return set_last_error("boot_connect: cannot resolve host %s", host);
    if (failure.step == ConnectFailure::SOCKET)
        return set_last_error("0x%X - %s", static_cast<unsigned>(failure.error),
                              sys_strerror(failure.error));
    if (fd == SOCK_NONE) {
        log('E', "boot_connect: TCP connect to %s failed\n", host);
        return ERR_DEVICE_NOT_CONNECTED;
    }
    attach(DEV_TYPE_LAN, std::make_unique<TcpTransport>(fd));
    log('I', "boot_connect: TCP connected to %s\n", host);
    return 0;
}

// Unlike boot_connect, TCP types make no new connection here: they use whatever transport the link
// already has, as long as it is up.
int32_t J2534_com::boot_open(uint16_t type, const char *host) {
    boot_dev_type = type;
    if (boot_type_is_udp(type)) return boot_udp_open(host);
    if (!boot_type_is_tcp(type)) return BOOT_ERR_TYPE;
    return link_up() ? 0 : ERR_DEVICE_NOT_CONNECTED;
}

// boot_over_tls affects only boot_send, which then keeps a failed write's text as the last error.
void J2534_com::boot_set_dev_type(uint16_t type, bool over_relay) {
    boot_over_tls = over_relay;
    boot_dev_type = type;
}

// The type recorded last chooses what is closed. For TCP, the link's transport is dropped under
// cmd_mutex, so no command is using it while it is reset.
int32_t J2534_com::boot_close() {
    if (boot_type_is_udp(boot_dev_type)) return boot_udp_close();
    if (boot_type_is_tcp(boot_dev_type)) {
        std::lock_guard<std::recursive_mutex> lock(cmd_mutex);
        if (transport) transport->close();
        transport.reset();
    }
    return 0;
}

int32_t J2534_com::boot_udp_open(const char *host) {
    // A second open is refused while the socket is held.
    if (boot_udp_fd != SOCK_NONE) return ERR_DEVICE_IN_USE;
    boot_udp_fd = udp_open_bound(BOOT_UDP_LOCAL_PORT);
    if (boot_udp_fd == SOCK_NONE) return ERR_DEVICE_NOT_CONNECTED;
    if (!resolve_ipv4(host, &boot_udp_ip)) {
        // Closing here returns boot_udp_fd to SOCK_NONE, so a later open is not refused.
        boot_udp_close();
        return set_last_error("boot_udp_open: cannot resolve host %s", host);
    }
    return 0;
}

int32_t J2534_com::boot_udp_close() {
    if (boot_udp_fd != SOCK_NONE) sock_release(boot_udp_fd);
    boot_udp_fd = SOCK_NONE;
    return 0;
}

int32_t J2534_com::boot_udp_send() {
    if (boot_udp_fd == SOCK_NONE) return BOOT_ERR_SEND;
    // boot_seal completes the packet in boot_tx and gives its size. A short send counts as a
    // failure.
    uint32_t size = boot_seal(boot_tx);
    int sent = udp_send_to(boot_udp_fd, boot_tx, size, boot_udp_ip, BOOT_UDP_VCI_PORT);
    return sent == static_cast<int>(size) ? sent : BOOT_ERR_SEND;
}

// Waits until the timeout in slices of at most 100 ms; a timeout of 250 waits 100, 100, then 50.
// Empty reads, datagrams that boot_check_datagram ignores, and CRC mismatches are all skipped
// without resetting the clock. The first accepted datagram is copied to boot_rx, and its length is
// returned.
int32_t J2534_com::boot_udp_recv(uint32_t timeout) {
    if (boot_udp_fd == SOCK_NONE) return BOOT_ERR_NO_ANSWER;
    // The request's header is read before waiting, so each datagram is checked against the command
    // that was sent.
    const boot_header_t request = boot_read_header(boot_tx);
    uint8_t datagram[BOOT_UDP_BUFFER];
    uint32_t start = GetTickCount();
    for (;;) {
        uint32_t spent = GetTickDiff(start, GetTickCount());
        if (spent >= timeout) return BOOT_ERR_NO_ANSWER;
        uint32_t wait = timeout - spent < BOOT_UDP_WAIT_MS ? timeout - spent : BOOT_UDP_WAIT_MS;
        int n = udp_receive(boot_udp_fd, datagram, sizeof datagram, wait);
        if (n < 0) return BOOT_ERR_NO_ANSWER;
        if (n == 0) continue;
        uint32_t calc = 0;
        size_t size = static_cast<size_t>(n);
        boot_datagram_t kind =
            boot_check_datagram(datagram, size, boot_dev_type, request.cmd, &calc);
        if (kind == BOOT_DATAGRAM_IGNORED) continue;
        if (kind == BOOT_DATAGRAM_BAD_CRC) {
            log('W', "boot_udp_recv: CRC mismatch, calc=0x%08X, recv=0x%08X\n", calc,
                get_u32le(datagram + 14));
            continue;
        }
        memcpy(boot_rx, datagram, size);
        boot_header_t answer = boot_read_header(boot_rx);
        // A non-zero status becomes the result. The exception is a block the loader reports as
        // already written, which counts as success.
        if (answer.status != 0 && !block_skipped(request, answer))
            return boot_status_result(answer.status);
        return n;
    }
}

// Status 13 naming the next block's address: the block is already in place.
bool J2534_com::block_skipped(const boot_header_t &request, const boot_header_t &answer) {
    // For example, a write at 0x1000 of length 0x400 is skipped only when the answer names 0x1400.
    return request.cmd == BOOT_CMD_WRITE && answer.status == BOOT_STATUS_NEXT_ADDRESS &&
           answer.address == request.address + request.length;
}

// Up to three send-and-receive rounds, stopping at the first non-negative result. A refusing
// status from the receive is retried like silence, and the last result is returned.
int32_t J2534_com::boot_udp_cmd(uint32_t timeout) {
    int32_t result = BOOT_ERR_SEND;
    for (int attempt = 1; attempt <= BOOT_ATTEMPTS; ++attempt) {
        result = boot_udp_send();
        if (result >= 0) result = boot_udp_recv(timeout);
        if (result >= 0) break;
    }
    return result;
}

int32_t J2534_com::boot_send() {
    // The packet is sealed before the lock. The link is checked under cmd_mutex, so it cannot be
    // replaced between the check and the write.
    uint32_t size = boot_seal(boot_tx);
    std::lock_guard<std::recursive_mutex> lock(cmd_mutex);
    if (!link_up()) return BOOT_ERR_SEND;
    // The buffer is 8 bytes smaller than LAST_ERROR_SIZE, so the text with its "boot " prefix
    // still fits in text.
    char why[LAST_ERROR_SIZE - 8];
    if (transport->write(boot_tx, size, Deadline::in(BOOT_TCP_WAIT_MS), why, sizeof why))
        return static_cast<int32_t>(size);
    if (boot_over_tls) {
        char text[LAST_ERROR_SIZE];
        snprintf(text, sizeof text, "boot %s", why);
        store_last_error(text, true);
        log('E', "boot_send: %s\n", text);
    }
    return BOOT_ERR_SEND;
}

// Receives exactly size bytes; the wait starts again whenever bytes arrive. Caller holds
// cmd_mutex.
bool J2534_com::boot_receive_exact(uint8_t *buffer, uint32_t size, uint32_t timeout) {
    // The clock restarts each time bytes arrive. The timeout therefore bounds each silence, not
    // the whole receive, and the link is rechecked on every pass.
    uint32_t got = 0;
    uint32_t start = GetTickCount();
    while (got < size) {
        uint32_t spent = GetTickDiff(start, GetTickCount());
        if (spent >= timeout || !link_up()) return false;
        char why[LAST_ERROR_SIZE];
        int n = transport->read(buffer + got, size - got, Deadline::in(timeout - spent), why,
                                sizeof why);
        if (n < 0) return false;
        if (n == 0) continue;
        got += static_cast<uint32_t>(n);
        start = GetTickCount();
    }
    return true;
}

int32_t J2534_com::boot_reciv(uint32_t timeout) {
    std::lock_guard<std::recursive_mutex> lock(cmd_mutex);
    // The header is read first, because its length field gives the size of the data that follows.
    if (!boot_receive_exact(boot_rx, BOOT_HEADER_SIZE, timeout)) return BOOT_ERR_NO_ANSWER;
    boot_header_t answer = boot_read_header(boot_rx);
    // Lengths above BOOT_DATA_MAX are refused before reading, so boot_rx cannot be overrun.
    if (answer.length > BOOT_DATA_MAX) return BOOT_ERR_NO_ANSWER;
    if (!boot_receive_exact(boot_rx + BOOT_HEADER_SIZE, answer.length, timeout))
        return BOOT_ERR_NO_ANSWER;
    // The CRC covers the header and data together.
    if (boot_packet_crc(boot_rx, BOOT_HEADER_SIZE + answer.length) != answer.crc)
        return BOOT_ERR_CRC;
    if (answer.type != boot_dev_type) return BOOT_ERR_NO_ANSWER;
    // The answer's status is not checked here; callers read it through boot_answer_status.
    return static_cast<int32_t>(answer.length) + 19;
}

int32_t J2534_com::boot_send_reciv(uint32_t timeout) {
    // UDP has its own retry loop; the loop below is for stream transports only.
    if (boot_type_is_udp(boot_dev_type)) return boot_udp_cmd(timeout);
    int32_t result = BOOT_ERR_SEND;
    for (unsigned attempt = 1; attempt <= BOOT_ATTEMPTS; ++attempt) {
        result = boot_send();
        // A failed send moves on to the next attempt without waiting for an answer.
        if (result < 0) {
            log('W', "boot_send_reciv: attempt %u/3 send failed: %d\n", attempt, result);
            continue;
        }
        result = boot_reciv(timeout);
        if (result >= 0) break;
        log('W', "boot_send_reciv: attempt %u/3 recv failed: %d (timeout %ums)\n", attempt, result,
            timeout);
    }
    return result;
}

// Fills the transmit header for a command; the data, when any, is already in place.
void J2534_com::boot_request(uint16_t cmd, uint32_t address, uint16_t length) {
    // The request's last two header fields start at zero.
    boot_write_header(boot_tx, boot_header_t{boot_dev_type, cmd, length, address, 0, 0});
}

// The answer's status as a result: 0 or the status result.
int32_t J2534_com::boot_answer_status() const {
    // This reads the answer most recently stored in boot_rx, so it applies only after a successful
    // exchange.
    uint32_t status = boot_read_header(boot_rx).status;
    return status == 0 ? 0 : boot_status_result(status);
}

// Commands 3 and 5: the first four data bytes of the answer, stored on success.
int32_t J2534_com::boot_query(uint16_t cmd, uint32_t *value) {
    // The request has address and length 0. Up to four data bytes are copied into a zeroed buffer
    // and read little-endian: data AA BB gives 0xBBAA. *value is left untouched on any failure.
    boot_request(cmd, 0, 0);
    int32_t result = boot_send_reciv(BOOT_CMD_WAIT_MS);
    if (result < 0) return result;
    result = boot_answer_status();
    if (result != 0) return result;
    uint8_t data[4] = {};
    uint16_t length = boot_read_header(boot_rx).length;
    memcpy(data, boot_rx + BOOT_HEADER_SIZE, length < 4 ? length : 4);
    *value = get_u32le(data);
    return 0;
}

int32_t J2534_com::boot_about(uint32_t *version) {
    return boot_query(BOOT_CMD_ABOUT, version);
}

int32_t J2534_com::boot_get_sn(uint32_t *sn) {
    return boot_query(BOOT_CMD_GET_SN, sn);
}

int32_t J2534_com::boot_start_app() {
    boot_request(BOOT_CMD_START_APP, 0, 0);
    // No answer comes over UDP: sent is done.
    if (boot_type_is_udp(boot_dev_type)) return boot_udp_send() < 0 ? BOOT_ERR_SEND : 0;
    // Types that are neither UDP nor TCP have no way to carry the command.
    if (!boot_type_is_tcp(boot_dev_type)) return BOOT_ERR_NO_TRANSPORT;
    int32_t result = boot_send_reciv(BOOT_CMD_WAIT_MS);
    // Over TCP the loader answers, and that answer's status is the result.
    return result < 0 ? result : boot_answer_status();
}
