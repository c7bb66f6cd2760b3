// Writing messages: the whole batch in one command.
#include <cstdio>
#include <cstring>

#include "common/number_text.h"
#include "link/j2534_com.h"
#include "link/payload_limits.h"
#include "link/scratch.h"
#include "link/wire.h"
#include "log/j2534_log.h"
#include "log/msg_log.h"
#include "platform/tick.h"

namespace {

// Sends a batch of messages in one write command and reports how many the VCI accepted. The
// request is built directly in the thread's scratch request frame: a header of channel, count and
// timeout, then one zero-padded record per message, each message checked before it is added. The
// answer's count is used only for success, timeout or buffer-full statuses and is capped at the
// number sent; whenever count is non-null it is set before returning.
constexpr uint32_t COUNT_ANSWER = 4; // status word, accepted count u16
constexpr size_t CALL_TEXT_SIZE = 64;

// Statuses whose answer still tells how many messages went out.
bool partial_write(int32_t status) {
    return status == ERR_TIME_OUT || status == ERR_BUFFER_FULL;
}

} // namespace

int32_t J2534_com::write_msgs(uint32_t channel, const MsgRecords &msgs, uint32_t *count,
                              uint32_t timeout) {
    uint32_t n = count ? *count : 0;
    // "wr <channel> <timeout> <count>", built without printf on this hot path.
    HandText<CALL_TEXT_SIZE> call_text;
    call_text.text("wr ").dec(channel).text(" ").dec(timeout).text(" ").dec(n);
    const char *call = call_text.c_str();
    // Zeroes the caller's count on every refusal, so it never holds the requested number after a
    // failure.
    auto refuse = [&](int32_t code) {
        set_last_err(code);
        if (count) *count = 0;
        return code;
    };
    if (!count || n == 0 || !msgs) return fail_line(refuse(ERR_NULL_PARAMETER), call, 0);

    // Built in the request frame: the exchange sends it without another copy.
    static_assert(WRITE_PAYLOAD_MAX <= REQ_PAYLOAD_MAX, "a write fits one request frame");
    uint8_t *payload = frame_payload(thread_scratch());
    // Header: channel u16 at 0, message count u16 at 2, timeout u32 at 4.
    put_u16le(payload, static_cast<uint16_t>(channel));
    put_u16le(payload + 2, static_cast<uint16_t>(n));
    put_u32le(payload + 4, timeout);
    uint32_t len = WRITE_HEADER;
    for (uint32_t i = 0; i < n; ++i) {
        const MsgHead m = msgs.head(i);
        if (m.DataSize == 0) return fail_line(refuse(ERR_INVALID_MSG), call, 0);
        // Each record takes the record header plus the padded data; the padding after what
        // put_tx_record wrote is zeroed.
        uint32_t size = TX_RECORD_HEADER + padded_data_size(m.DataSize);
        // Data over PT_MSG_DATA_SIZE, or a record that would overflow the payload, refuses the
        // whole batch and logs the failing message index.
        if (m.DataSize > PT_MSG_DATA_SIZE || len + size > WRITE_PAYLOAD_MAX) {
            refuse(ERR_BUFFER_TOO_SMALL);
            log('E', "%s > %s (msg %u data_size=%u) 0ms\n", call, reason().text, i, m.DataSize);
            return ERR_BUFFER_TOO_SMALL;
        }
        uint32_t used = put_tx_record(payload + len, m, msgs.data(i));
        memset(payload + len + used, 0, size - used);
        len += size;
    }

    uint32_t start_us = steady_now_us();
    uint8_t resp[COUNT_ANSWER];
    uint32_t resp_len = sizeof resp;
    uint32_t elapsed = 0;
    // The host waits for the link timeout plus the caller's timeout, saturating at UINT32_MAX.
    uint32_t wait = timeout > UINT32_MAX - timeout_ms ? UINT32_MAX : timeout_ms + timeout;
    int32_t status = send_command(J2534_CMD_WRITE, payload, len, resp, &resp_len, wait, &elapsed);
    uint32_t ms = (steady_now_us() - start_us) / 1000;
    // A reply under 4 bytes carries no count, and a success without one is turned into an error.
    bool counted = resp_len >= COUNT_ANSWER && (status == STATUS_NOERROR || partial_write(status));
    if (status == STATUS_NOERROR && !counted)
        status = set_last_error("short response: %u bytes", resp_len);
    uint32_t accepted = counted ? get_u16le(resp + 2) : 0;
    // The count is capped at n so a caller never reads past its own batch.
    if (accepted > n) {
        log('W', "%s: VCI claims %u accepted\n", call, accepted);
        accepted = n;
    }
    *count = accepted;
    HandText<CALL_TEXT_SIZE + LAST_ERROR_SIZE> head;
    head.text(call).text(" > ");
    if (status != STATUS_NOERROR) {
        head.text(reason().text).text(" ").dec(ms).text("ms");
        log_msgs('E', msgs, n, true, head.c_str());
        return status;
    }
    head.dec(accepted).text(" ").dec(ms).text("ms");
    log_msgs('I', msgs, n, true, head.c_str());
    return STATUS_NOERROR;
}
