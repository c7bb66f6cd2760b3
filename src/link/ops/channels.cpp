// Protocol channels on the VCI: connect, quick connect, disconnect.
#include <cstdio>

#include "link/j2534_com.h"
#include "link/wire.h"
#include "log/j2534_log_fmt.h"

namespace {

constexpr uint32_t PROTOCOL_ISO13400_PS = 0x8FFD;
constexpr uint32_t PROTOCOL_HSFZ_PS = 0x8FFC;
constexpr uint32_t SLOW_CONNECT_TIMEOUT_MS = 15000;
constexpr uint32_t CHANNEL_ANSWER = 4; // status word, channel number u16
constexpr size_t CALL_TEXT_SIZE = 128;

} // namespace

int32_t J2534_com::dev_connect(uint32_t protocol, uint32_t flags, uint32_t baud,
                               uint32_t *channel_id) {
    char prot[PROT_NAME_SIZE], flag_text[CONN_FLAGS_SIZE], call[CALL_TEXT_SIZE];
    prot_to_string(prot, sizeof prot, protocol);
    conn_flags_to_string(flag_text, sizeof flag_text, flags);
    // Builds, for example, "conn <protocol> 500000 <flags>". The space before the flags is added
    // only when their text is not empty.
    snprintf(call, sizeof call, "conn %s %u%s%s", prot, baud, flag_text[0] ? " " : "", flag_text);

    uint32_t elapsed = 0;
    // A null output is refused before any command is sent, and a fail line naming the connect is
    // written.
    if (!channel_id) return fail_line(set_last_err(ERR_NULL_PARAMETER), call, elapsed);
    uint8_t req[12];
    put_u32le(req, protocol);
    put_u32le(req + 4, flags);
    put_u32le(req + 8, baud);
    // These protocols get SLOW_CONNECT_TIMEOUT_MS (15000 ms) in place of the link's time-out.
    bool slow = protocol == PROTOCOL_ISO13400_PS || protocol == PROTOCOL_HSFZ_PS;
    uint8_t resp[CHANNEL_ANSWER];
    // A minimum length of CHANNEL_ANSWER makes an answer without the 16-bit channel number fail as
    // a short response.
    int32_t status = run(call, J2534_CMD_CONNECT, req, sizeof req, resp, sizeof resp,
                         CHANNEL_ANSWER, slow ? SLOW_CONNECT_TIMEOUT_MS : timeout_ms, &elapsed);
    // The channel handed to the host is dev_index × 65536 plus the VCI's number. Example: slot 2
    // and VCI channel 5 give 131077.
    if (status != STATUS_NOERROR) return status;
    *channel_id = static_cast<uint32_t>(dev_index) * 65536u + get_u16le(resp + 2);
    log('I', "%s > %u %ums\n", call, *channel_id, elapsed);
    return STATUS_NOERROR;
}

int32_t J2534_com::dev_qconnect(const uint8_t *data, uint32_t size, uint32_t *channel_id) {
    uint32_t elapsed = 0;
    if (!channel_id) return fail_line(set_last_err(ERR_NULL_PARAMETER), "qconn", elapsed);
    uint8_t resp[CHANNEL_ANSWER];
    // With null data the length sent is 0, whatever size says.
    int32_t status = run("qconn", J2534_CMD_QCONNECT, data, data ? size : 0, resp, sizeof resp,
                         CHANNEL_ANSWER, SLOW_CONNECT_TIMEOUT_MS, &elapsed);
    if (status != STATUS_NOERROR) return status;
    *channel_id = static_cast<uint32_t>(dev_index) * 65536u + get_u16le(resp + 2);
    log('I', "qconn > %u %ums\n", *channel_id, elapsed);
    return STATUS_NOERROR;
}

int32_t J2534_com::dev_disconnect(uint32_t channel) {
    char call[CALL_TEXT_SIZE];
    snprintf(call, sizeof call, "disconn %u", channel);
    uint8_t req[2];
    // Only the low 16 bits go on the wire. Example: 131077 sends channel 5, the VCI's own number.
    put_u16le(req, static_cast<uint16_t>(channel));
    uint8_t resp[2];
    uint32_t elapsed = 0;
    int32_t status = run(call, J2534_CMD_DISCONNECT, req, sizeof req, resp, sizeof resp, 0,
                         timeout_ms, &elapsed);
    // The channel's queued messages are dropped whether or not the disconnect succeeded.
    rx_cache_clear(channel);
    return status == STATUS_NOERROR ? ok_line(call, elapsed) : status;
}
