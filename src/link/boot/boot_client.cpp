// The boot client: channels chosen at connect, commands with their retries, answers matched to
// their requests.
#include "link/boot/boot_client.h"

#include <cstring>
#include <mutex>

#include "common/link_kinds.h"
#include "link/boot/boot_channel.h"
#include "link/j2534_com.h"
#include "link/transport/tcp.h"
#include "link/wire.h"
#include "log/j2534_log.h"
#include "platform/resolve.h"
#include "platform/sys_error.h"
#include "platform/udp.h"

namespace {

// This is the same local port used when a UDP boot socket is bound.
constexpr uint16_t UDP_LOCAL_PORT = 50003;
constexpr uint32_t TCP_WAIT_MS = 10000;
constexpr unsigned ATTEMPTS = 3;
// Each query and start_app attempt waits this long for its answer.
constexpr uint32_t COMMAND_WAIT_MS = 4000;

} // namespace

// For a write at 0x2000 of length 0x100: status 0 naming 0x2000 or 0 is DONE, while status 0
// naming any other address is OTHER. Status 13 naming 0x2100 is DONE, and status 13 naming any
// other address is ELSEWHERE. Any other status is REFUSED. For commands other than write, only the
// command and a zero status count.
BootMatch boot_match(const boot_header_t &request, const boot_header_t &answer) {
    if (answer.cmd != request.cmd) return BootMatch::OTHER;
    if (request.cmd != BOOT_CMD_WRITE)
        return answer.status == 0 ? BootMatch::DONE : BootMatch::REFUSED;
    if (answer.status == 0)
        return answer.address == request.address || answer.address == 0 ? BootMatch::DONE
                                                                        : BootMatch::OTHER;
    if (answer.status == BOOT_STATUS_NEXT_ADDRESS)
        return answer.address == request.address + request.length ? BootMatch::DONE
                                                                  : BootMatch::ELSEWHERE;
    return BootMatch::REFUSED;
}

BootClient::BootClient(J2534_com &owner) : link(owner) {}

BootClient::~BootClient() = default;

BootClient &boot_client(J2534_com &link) {
    // The link is held while the part is looked up and created, and the client is kept in the
    // link's boot part. Later calls therefore return the same client with its channel and state.
    auto held = link.hold();
    std::unique_ptr<LinkPart> &part = link.boot_part();
    if (!part) part = std::make_unique<BootClient>(link);
    return static_cast<BootClient &>(*part);
}

int32_t BootClient::connect(uint16_t type, const char *host) {
    boot_type = type;
    if (boot_type_is_udp(type)) return open_udp(host);
    if (!boot_type_is_tcp(type)) return BOOT_ERR_TYPE;
    return connect_tcp(host);
}

// The new connection becomes the link's transport, and the stream channel uses it without relay
// error text.
int32_t BootClient::connect_tcp(const char *host) {
    link.log('I', "boot_connect: TCP to %s:%d\n", host, static_cast<int>(VCI_TCP_PORT));
    ConnectFailure failure;
    sock_t fd =
        tcp_connect(host, static_cast<uint16_t>(VCI_TCP_PORT), Deadline::in(TCP_WAIT_MS), &failure);
    if (failure.step == ConnectFailure::RESOLVE)
        return link.set_last_error("boot_connect: cannot resolve host %s", host);
    if (failure.step == ConnectFailure::SOCKET)
        return link.set_last_error("0x%X - %s", static_cast<unsigned>(failure.error),
                                   sys_strerror(failure.error));
    if (fd == SOCK_NONE) {
        link.log('E', "boot_connect: TCP connect to %s failed\n", host);
        return ERR_DEVICE_NOT_CONNECTED;
    }
    std::unique_ptr<Transport> tcp = std::make_unique<TcpTransport>(fd);
    link.attach(DEV_TYPE_LAN, std::move(tcp));
    channel = boot_stream_channel(link, false);
    link.log('I', "boot_connect: TCP connected to %s\n", host);
    return 0;
}

int32_t BootClient::open(uint16_t type, const char *host) {
    boot_type = type;
    if (boot_type_is_udp(type)) return open_udp(host);
    if (!boot_type_is_tcp(type)) return BOOT_ERR_TYPE;
    // The stream channel is made before the check, so it exists even when the link is down.
    channel = boot_stream_channel(link, false);
    auto held = link.hold();
    return link.link_up() ? 0 : ERR_DEVICE_NOT_CONNECTED;
}

void BootClient::set_type(uint16_t type, bool over_relay) {
    boot_type = type;
    // UDP types keep whatever channel there is; no socket is opened here.
    if (boot_type_is_tcp(type)) channel = boot_stream_channel(link, over_relay);
}

int32_t BootClient::open_udp(const char *host) {
    // An existing datagram channel is refused, while a stream channel is simply replaced by the
    // new UDP one.
    if (channel && channel->datagrams()) return ERR_DEVICE_IN_USE;
    sock_t fd = udp_open_bound(UDP_LOCAL_PORT);
    if (fd == SOCK_NONE) return ERR_DEVICE_NOT_CONNECTED;
    uint32_t ip = 0;
    if (!resolve_ipv4(host, &ip)) {
        // The socket is released here because no channel has taken ownership of it yet.
        sock_release(fd);
        return link.set_last_error("boot_udp_open: cannot resolve host %s", host);
    }
    channel = boot_datagram_channel(link, fd, ip);
    return 0;
}

int32_t BootClient::close() {
    if (channel) channel->close();
    channel.reset();
    return 0;
}

// The request header is read before sealing, because answers are matched against it. The channel
// is drained deeply only when the previous exchange left things unsettled. The flag is set before
// sending, so a failed send or a timeout leaves it set for the next attempt.
int32_t BootClient::attempt(uint32_t timeout_ms, bool *final) {
    const boot_header_t request = boot_read_header(tx);
    uint32_t size = boot_seal(tx);
    log_write_pending(); // the lines so far are on disk before the wait
    channel->drain(unsettled);
    unsettled = true; // until an answer settles this attempt
    int32_t sent = channel->send(tx, size);
    if (sent < 0) return sent;
    Deadline deadline = Deadline::in(timeout_ms);
    uint8_t packet[BOOT_PACKET_MAX];
    bool stray = false;
    for (;;) {
        BootRx got = channel->next(packet, deadline, &stray);
        if (got == BootRx::BAD_CRC) return BOOT_ERR_CRC;
        if (got != BootRx::PACKET) return BOOT_ERR_NO_ANSWER;
        boot_header_t answer = boot_read_header(packet);
        // On a datagram channel, a packet of another boot type is skipped. On a stream it ends the
        // attempt with no answer, since the stream cannot step past it.
        if (answer.type != boot_type) {
            if (!channel->datagrams()) return BOOT_ERR_NO_ANSWER;
            stray = true;
            continue;
        }
        BootMatch match = boot_match(request, answer);
        if (match == BootMatch::OTHER) { // late, duplicated or for another request
            stray = true;
            continue;
        }
        memcpy(rx, packet, BOOT_HEADER_SIZE + answer.length);
        // A block answer naming no address cannot be told from a late one: a loader that answers
        // so gets the drain before every request.
        if (request.cmd == BOOT_CMD_WRITE && answer.address == 0) stray = true;
        // "Written, but elsewhere" ends the command on every transport.
        if (match == BootMatch::ELSEWHERE) {
            *final = true;
            return boot_status_result(answer.status);
        }
        // A stream answer's status is the caller's to read; a refused datagram is retried.
        if (!channel->datagrams()) {
            // If anything was skipped on the way, the next request drains first.
            unsettled = stray;
            // A stream answer's result adds BOOT_STREAM_RESULT_EXTRA to the packet size, and the
            // status is left for answer_status to read.
            return static_cast<int32_t>(BOOT_HEADER_SIZE + answer.length) +
                   BOOT_STREAM_RESULT_EXTRA;
        }
        // A refusing status is returned without setting *final, so command tries again.
        if (match == BootMatch::REFUSED) return boot_status_result(answer.status);
        unsettled = stray;
        return static_cast<int32_t>(BOOT_HEADER_SIZE + answer.length);
    }
}

int32_t BootClient::command(uint16_t cmd, uint32_t address, uint16_t length, uint32_t timeout_ms) {
    // The header is written before the channel check, and tx keeps the request for answer_status.
    boot_write_header(tx, boot_header_t{boot_type, cmd, length, address, 0, 0});
    if (!channel) return BOOT_ERR_SEND;
    // Datagram attempts are retried without warnings; only stream failures are logged.
    const bool quiet = channel->datagrams();
    int32_t result = BOOT_ERR_SEND;
    for (unsigned n = 1; n <= ATTEMPTS; ++n) {
        bool final = false;
        result = attempt(timeout_ms, &final);
        if (result >= 0 || final) {
            // An answer after a retry may be the earlier attempt's, with its own still to come.
            if (n > 1) unsettled = true;
            break;
        }
        if (quiet) continue;
        if (result == BOOT_ERR_SEND)
            link.log('W', "boot_send_reciv: attempt %u/3 send failed: %d\n", n, result);
        else
            link.log('W', "boot_send_reciv: attempt %u/3 recv failed: %d (timeout %ums)\n", n,
                     result, timeout_ms);
    }
    return result;
}

int32_t BootClient::answer_status() const {
    boot_header_t answer = boot_read_header(rx);
    // An answer that matches the request in tx as DONE gives 0; anything else gives its status as
    // a result.
    return boot_match(boot_read_header(tx), answer) == BootMatch::DONE
               ? 0
               : boot_status_result(answer.status);
}

int32_t BootClient::query(uint16_t cmd, uint32_t *value) {
    int32_t result = command(cmd, 0, 0, COMMAND_WAIT_MS);
    if (result < 0) return result;
    result = answer_status();
    if (result != 0) return result;
    uint8_t data[4] = {};
    uint16_t length = boot_read_header(rx).length;
    memcpy(data, rx + BOOT_HEADER_SIZE, length < 4 ? length : 4);
    *value = get_u32le(data);
    return 0;
}

int32_t BootClient::about(uint32_t *version) {
    return query(BOOT_CMD_ABOUT, version);
}

int32_t BootClient::get_sn(uint32_t *sn) {
    return query(BOOT_CMD_GET_SN, sn);
}

int32_t BootClient::start_app() {
    // Types other than UDP and TCP are refused before the channel is checked.
    if (!boot_type_is_udp(boot_type) && !boot_type_is_tcp(boot_type)) return BOOT_ERR_NO_TRANSPORT;
    if (!channel) return BOOT_ERR_SEND;
    if (channel->datagrams()) {
        // No answer comes over UDP: sent is done.
        boot_write_header(tx, boot_header_t{boot_type, BOOT_CMD_START_APP, 0, 0, 0, 0});
        // The request is sealed and sent as one packet, with no attempt loop and no wait for an
        // answer.
        return channel->send(tx, boot_seal(tx)) < 0 ? BOOT_ERR_SEND : 0;
    }
    // Over a stream, the loader's answer is awaited with the usual retries, and its status is
    // returned.
    int32_t result = command(BOOT_CMD_START_APP, 0, 0, COMMAND_WAIT_MS);
    return result < 0 ? result : answer_status();
}
