/*
 * Turns identifiers, bytes, millivolts and seconds into text, and builds pass-thru messages whose
 * data starts with the 4-byte big-endian identifier that put_id writes and get_id reads back.
 * can_msg produces those messages, and start_filters uses it for the mask, pattern and optional
 * flow message of each --filter. read_some and ms_until let a caller read in slices bounded by a
 * deadline. check_filters tests the --filter values against the chosen protocol. connect_flags
 * picks the connect flags from the identifier widths in use.
 */
#include "bus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "names.h"

namespace vkpt {

std::string id_text(uint32_t id, bool ext) {
    char buf[16];
    // The digit count follows ext, e.g. 0x7DF standard gives "7DF" and 0x18DAF110 extended gives
    // "18DAF110"; 16 bytes hold even an 8-digit value printed in the 3-digit form.
    snprintf(buf, sizeof buf, ext ? "%08X" : "%03X", id);
    return buf;
}

std::string id_text(const CanId &id) {
    return id_text(id.id, id.ext);
}

std::string hex(const uint8_t *p, size_t n, const char *sep) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        // The separator goes only between bytes, and an empty one adds nothing: {0x01, 0xAB} with
        // " " gives "01 AB", and with "" gives "01AB".
        if (i && *sep) out += sep;
        snprintf(buf, sizeof buf, "%02X", p[i]);
        out += buf;
    }
    return out;
}

std::string hex(const std::vector<uint8_t> &v, const char *sep) {
    return hex(v.data(), v.size(), sep);
}

std::string volts(uint32_t mv) {
    char buf[32];
    // %03u keeps the fraction's leading zeros, e.g. 12045 mV gives "12.045 V" and 12345 gives
    // "12.345 V".
    snprintf(buf, sizeof buf, "%u.%03u V", mv / 1000, mv % 1000);
    return buf;
}

std::string seconds_text(double s) {
    char buf[32];
    // %g drops trailing zeros, e.g. 2.5 gives "2.5" and 10.0 gives "10".
    snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

void put_id(uint8_t *p, uint32_t id) {
    // The most significant byte comes first, e.g. 0x7E0 is stored as 00 00 07 E0.
    p[0] = static_cast<uint8_t>(id >> 24);
    p[1] = static_cast<uint8_t>(id >> 16);
    p[2] = static_cast<uint8_t>(id >> 8);
    p[3] = static_cast<uint8_t>(id);
}

uint32_t get_id(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::unique_ptr<pt_msg_t> can_msg(uint32_t protocol, const CanId &id,
                                  const std::vector<uint8_t> &data, uint32_t tx_flags) {
    auto m = std::make_unique<pt_msg_t>();
    // Zeroing first leaves every field the code does not set, such as RxStatus and Timestamp, at
    // 0.
    memset(m.get(), 0, sizeof *m);
    m->ProtocolID = protocol;
    // CAN_29BIT_ID is added whenever the identifier is extended, on top of whatever the caller
    // asked for.
    m->TxFlags = tx_flags | (id.ext ? CAN_29BIT_ID : 0);
    put_id(m->Data, id.id);
    std::copy(data.begin(), data.end(), m->Data + 4);
    // DataSize counts the 4 identifier bytes, e.g. 3 data bytes give 7, and ExtraDataIndex at the
    // end marks no extra data.
    m->DataSize = static_cast<uint32_t>(4 + data.size());
    m->ExtraDataIndex = m->DataSize;
    return m;
}

bool is_iso15765(uint32_t protocol) {
    return protocol == ISO15765 || protocol == ISO15765_PS || protocol == SW_ISO15765_PS ||
           protocol == FT_ISO15765_PS || protocol == FD_ISO15765_PS;
}

size_t max_payload(uint32_t protocol) {
    if (protocol == CAN || protocol == CAN_PS || protocol == SW_CAN_PS || protocol == FT_CAN_PS)
        return 8;
    if (protocol == FD_CAN_PS) return 64;
    // Every other protocol may use the whole data area less the 4 identifier bytes.
    return PT_MSG_DATA_SIZE - 4;
}

uint32_t connect_flags(const Options &o, bool any_ext, bool any_std) {
    // An explicit --flags always wins; otherwise both widths in use give CAN_ID_BOTH, only
    // extended gives CAN_29BIT_ID, and anything else gives 0.
    if (o.has_flags) return o.flags;
    if (any_ext && any_std) return CAN_ID_BOTH;
    return any_ext ? CAN_29BIT_ID : 0;
}

void json_add_str(cJSON *o, const char *key, const std::string &v) {
    cJSON_AddStringToObject(o, key, v.c_str());
}

void json_add_num(cJSON *o, const char *key, double v) {
    cJSON_AddNumberToObject(o, key, v);
}

void json_line(cJSON *v) {
    char *s = cJSON_PrintUnformatted(v);
    // When printing fails, nothing is written, but the value is still deleted below.
    if (s) fprintf(out(), "%s\n", s);
    cJSON_free(s);
    cJSON_Delete(v);
}

void start_filters(Context &ctx, const Channel &ch, const std::vector<FilterSpec> &filters) {
    for (const FilterSpec &f : filters) {
        const uint32_t ext = f.pattern.ext ? CAN_29BIT_ID : 0;
        auto mask = can_msg(ch.protocol(), CanId{f.mask, f.pattern.ext}, {}, 0);
        auto pattern = can_msg(ch.protocol(), f.pattern, {}, 0);
        // Mask and pattern carry only the identifier-width flag, so both agree with the pattern's
        // width.
        mask->TxFlags = pattern->TxFlags = ext;
        std::unique_ptr<pt_msg_t> flow;
        // Without FLOWID the flow pointer stays null and the filter is a PASS_FILTER.
        if (f.has_flow) flow = can_msg(ch.protocol(), f.flow, {}, 0);
        uint32_t id = 0;
        check(ctx.api, "PassThruStartMsgFilter",
              ctx.api.StartMsgFilter(ch.id(), f.has_flow ? FLOW_CONTROL_FILTER : PASS_FILTER,
                                     mask.get(), pattern.get(), flow.get(), &id));
    }
}

uint32_t read_some(Context &ctx, const Channel &ch, std::vector<pt_msg_t> &buf, size_t want,
                   uint32_t wait_ms) {
    // The count passed in is capped at the buffer's size; on return the library leaves the number
    // actually read in n.
    uint32_t n = static_cast<uint32_t>(std::min(want, buf.size()));
    int32_t st = ctx.api.ReadMsgs(ch.id(), buf.data(), &n, wait_ms);
    // An empty buffer or a timeout counts as zero messages rather than a failure; any other status
    // goes through check.
    if (st == ERR_BUFFER_EMPTY || st == ERR_TIME_OUT) return 0;
    check(ctx.api, "PassThruReadMsgs", st);
    return n;
}

uint32_t ms_until(Clock::time_point t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    // The difference turns negative once t has passed and is clamped to 0.
    return left <= 0 ? 0 : static_cast<uint32_t>(left);
}

void check_filters(const Options &o) {
    for (const FilterSpec &f : o.filters) {
        // With no filters nothing is checked; otherwise the first filter that breaks a rule
        // throws.
        if (is_iso15765(o.protocol) && !f.has_flow)
            throw usage(protocol_name(o.protocol) + " filters need MASK:PATTERN:FLOWID");
        if (!is_iso15765(o.protocol) && f.has_flow)
            throw usage("FLOWID is for ISO 15765 protocols only");
        if (!is_can_id_protocol(o.protocol))
            throw usage("--filter is for CAN-identifier protocols only");
    }
}

} // namespace vkpt
