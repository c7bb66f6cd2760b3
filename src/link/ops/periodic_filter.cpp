// Periodic messages and message filters kept by the VCI.
#include <cstdio>
#include <cstring>

#include "link/j2534_com.h"
#include "link/wire.h"
#include "log/j2534_log_fmt.h"

namespace {

// Sends the VCI commands that start and stop periodic messages and message filters, packing each
// request as little-endian fields at fixed offsets and, on a start, reading back a 16-bit
// identifier. Each start checks its pointers and data sizes first, stores the error with
// set_last_err and logs one line before any command is sent. The call text names the operation and
// its arguments; it is handed to run and reused in the success log, so a request and its answer
// share one prefix. Both kinds of stop go through stop_item, which differs only by command code
// and label.
constexpr uint32_t PERIODIC_DATA_MAX = 12;
constexpr uint32_t FILTER_DATA_MAX = 12;
constexpr uint32_t FLOW_CONTROL_DATA_MAX = 5;
// Two hex digits per data byte plus the terminator: 12 bytes need 25 characters.
constexpr size_t FILTER_HEX_SIZE = FILTER_DATA_MAX * 2 + 1;
constexpr uint32_t ID_ANSWER = 4; // status word, identifier u16
constexpr size_t CALL_TEXT_SIZE = 160;

const char *filter_type_name(uint32_t type) {
    static const char *const names[] = {"UNKN", "PASS", "BLOCK", "FLOW"};
    // Any type above FLOW_CONTROL_FILTER falls back to names[0]; the result is only used as log
    // text.
    return type <= FLOW_CONTROL_FILTER ? names[type] : names[0];
}

} // namespace

int32_t J2534_com::start_periodic_msg(uint32_t channel, const pt_msg_t *msg, uint32_t *msg_id,
                                      uint32_t interval) {
    char call[CALL_TEXT_SIZE];
    // The call text is formatted before the checks, so even a refused request is logged with its
    // channel and interval.
    snprintf(call, sizeof call, "per+ %u %u", channel, interval);
    if (!msg_id || !msg) return fail_line(set_last_err(ERR_NULL_PARAMETER), call, 0);
    // Empty data and data over 12 bytes are refused, because the request holds exactly 12 data
    // bytes starting at offset 14.
    if (msg->DataSize == 0 || msg->DataSize > PERIODIC_DATA_MAX)
        return fail_line(set_last_err(ERR_INVALID_MSG), call, 0);

    // Layout: channel u16 at 0, TxFlags u32 at 4, interval u32 at 8, data size u16 at 12, data at
    // 14 to 25; bytes 2-3 and 26-27 stay zero, and the channel is cut to 16 bits.
    uint8_t req[28] = {};
    put_u16le(req, static_cast<uint16_t>(channel));
    put_u32le(req + 4, msg->TxFlags);
    put_u32le(req + 8, interval);
    put_u16le(req + 12, static_cast<uint16_t>(msg->DataSize));
    memcpy(req + 14, msg->Data, msg->DataSize);
    // The message, under both result lines; its data is short.
    char line[2 + CAN_ID_TEXT_SIZE + 2 * PERIODIC_DATA_MAX + DEV_TIMESTAMP_SIZE + FLAGS_TEXT_SIZE +
              16] = "\n\t";
    // The message text is written after the newline and tab, so it prints on its own indented line
    // under whichever result line is logged.
    log_msg_line(line + 2, sizeof line - 2, *msg, true);
    uint8_t resp[ID_ANSWER];
    uint32_t elapsed = 0;
    // ID_ANSWER is passed after the buffer size here, where stop_item passes 0, because only a
    // start gets an identifier back.
    int32_t status = run(call, J2534_CMD_START_PERIODIC, req, sizeof req, resp, sizeof resp,
                         ID_ANSWER, timeout_ms, &elapsed, line);
    // On success the identifier follows the two-byte status word, at offset 2.
    if (status != STATUS_NOERROR) return status;
    *msg_id = get_u16le(resp + 2);
    log('I', "%s > %u %ums%s\n", call, *msg_id, elapsed, line);
    return STATUS_NOERROR;
}

// Stops a periodic message or a filter: (channel, identifier), then the "per-" or "flt-" line.
int32_t J2534_com::stop_item(uint8_t cmd, const char *what, uint32_t channel, uint32_t id) {
    char call[CALL_TEXT_SIZE];
    snprintf(call, sizeof call, "%s %u %u", what, channel, id);
    // Channel, then identifier, each cut to 16 bits.
    uint8_t req[4];
    put_u16le(req, static_cast<uint16_t>(channel));
    put_u16le(req + 2, static_cast<uint16_t>(id));
    uint8_t resp[2];
    uint32_t elapsed = 0;
    // Only the status decides the outcome; resp is never read afterwards.
    int32_t status = run(call, cmd, req, sizeof req, resp, sizeof resp, 0, timeout_ms, &elapsed);
    return status == STATUS_NOERROR ? ok_line(call, elapsed) : status;
}

int32_t J2534_com::stop_periodic_msg(uint32_t channel, uint32_t msg_id) {
    return stop_item(J2534_CMD_STOP_PERIODIC, "per-", channel, msg_id);
}

int32_t J2534_com::start_msg_filter(uint32_t channel, uint32_t type, const pt_msg_t *mask,
                                    const pt_msg_t *pattern, const pt_msg_t *flow_control,
                                    uint32_t *filter_id) {
    // The name is looked up first so every error log can show the type, even an unsupported one.
    const char *type_name = filter_type_name(type);
    int32_t refused = STATUS_NOERROR;
    // A null filter_id counts as a null parameter, while a null mask or pattern, or data over 12
    // bytes, counts as an invalid message; these checks come before mask and pattern are
    // dereferenced below.
    if (!filter_id)
        refused = ERR_NULL_PARAMETER;
    else if (!mask || !pattern || mask->DataSize > FILTER_DATA_MAX ||
             pattern->DataSize > FILTER_DATA_MAX)
        refused = ERR_INVALID_MSG;
    if (refused != STATUS_NOERROR) {
        set_last_err(refused);
        log('E', "flt+ %u %s > %s\n", channel, type_name, reason().text);
        return refused;
    }

    char prot[PROT_NAME_SIZE], mask_hex[FILTER_HEX_SIZE], pattern_hex[FILTER_HEX_SIZE];
    char fc_hex[FILTER_HEX_SIZE] = "";
    prot_to_string(prot, sizeof prot, mask->ProtocolID);
    tohex(mask->Data, static_cast<uint16_t>(mask->DataSize), mask_hex, sizeof mask_hex);
    tohex(pattern->Data, static_cast<uint16_t>(pattern->DataSize), pattern_hex, sizeof pattern_hex);
    // Type 0 and types above FLOW_CONTROL_FILTER are refused only after the protocol name is
    // built, so this log can include it.
    if (type == 0 || type > FLOW_CONTROL_FILTER) {
        set_last_err(ERR_NOT_SUPPORTED);
        log('E', "flt+ %u %s %s > %s\n", channel, prot, type_name, reason().text);
        return ERR_NOT_SUPPORTED;
    }
    bool flow = type == FLOW_CONTROL_FILTER;
    if (flow) {
        // A flow control filter needs a flow_control message of at most 5 bytes, copied to offsets
        // 6 to 10 ahead of the TxFlags at 12.
        if (!flow_control || flow_control->DataSize > FLOW_CONTROL_DATA_MAX) {
            set_last_err(ERR_INVALID_MSG);
            log('E', "flt+ %u %s %s %s %s > %s\n", channel, prot, type_name, mask_hex, pattern_hex,
                reason().text);
            return ERR_INVALID_MSG;
        }
        tohex(flow_control->Data, static_cast<uint16_t>(flow_control->DataSize), fc_hex,
              sizeof fc_hex);
    }

    // Layout: channel u16 at 0, type at 4, mask length at 5, flow control data at 6, TxFlags u32
    // at 12, mask data at 16 and pattern data at 28, each up to 12 bytes, filling all 40 bytes.
    uint8_t req[40] = {};
    put_u16le(req, static_cast<uint16_t>(channel));
    req[4] = static_cast<uint8_t>(type);
    if (flow) {
        memcpy(req + 6, flow_control->Data, flow_control->DataSize);
        put_u32le(req + 12, flow_control->TxFlags);
    } else {
        // Flow filters leave byte 5 zero, and their TxFlags come from the flow control message
        // instead of the mask.
        req[5] = static_cast<uint8_t>(mask->DataSize);
        put_u32le(req + 12, mask->TxFlags);
    }
    memcpy(req + 16, mask->Data, mask->DataSize);
    memcpy(req + 28, pattern->Data, pattern->DataSize);

    char call[CALL_TEXT_SIZE];
    // The space before the flow control text is added only when that text is non-empty; for
    // example, flow data 30 00 00 ends the line with " 300000".
    snprintf(call, sizeof call, "flt+ %u %s %s %s %s%s%s", channel, prot, type_name, mask_hex,
             pattern_hex, fc_hex[0] ? " " : "", fc_hex);
    uint8_t resp[ID_ANSWER];
    uint32_t elapsed = 0;
    int32_t status = run(call, J2534_CMD_START_FILTER, req, sizeof req, resp, sizeof resp,
                         ID_ANSWER, timeout_ms, &elapsed);
    // As with periodic messages, the identifier sits after the status word, at offset 2.
    if (status != STATUS_NOERROR) return status;
    *filter_id = get_u16le(resp + 2);
    log('I', "%s > %u %ums\n", call, *filter_id, elapsed);
    return STATUS_NOERROR;
}

int32_t J2534_com::stop_msg_filter(uint32_t channel, uint32_t filter_id) {
    return stop_item(J2534_CMD_STOP_FILTER, "flt-", channel, filter_id);
}
