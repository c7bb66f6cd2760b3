// The exchange: one request frame out, its response frame back, over any transport.
#include <cstdarg>
#include <cstring>

#include "common/link_kinds.h"
#include "link/j2534_com.h"
#include "link/last_error.h"
#include "link/scratch.h"
#include "link/transport/transport.h"
#include "link/wire.h"
#include "log/j2534_log.h"
#include "log/msg_log.h"
#include "platform/sys_error.h"

namespace {

constexpr uint32_t READ_CHUNK = FRAME_MAX;

} // namespace

// Widens the three 16-bit wire codes 0x1000 to 0x1002 to their status constants; any other code
// passes through unchanged.
uint32_t expand_wire_err(uint16_t status) {
    switch (status) {
    case 0x1000:
        return ERR_ADDRESS_NOT_CLAIMED;
    case 0x1001:
        return ERR_NO_CONNECTION_ESTABLISHED;
    case 0x1002:
        return ERR_RESOURCE_IN_USE;
    default:
        return status;
    }
}

// The status is the first two payload bytes, low byte first. Service commands and GET_LAST_ERROR
// leave the last-error text alone, so a failing GET_LAST_ERROR answer sets no text of its own.
int32_t J2534_com::extract_response_ret(uint8_t cmd, const uint8_t *resp) {
    uint32_t status = expand_wire_err(static_cast<uint16_t>(resp[0] | (resp[1] << 8)));
    if (status != STATUS_NOERROR && cmd < J2534_CMD_SERVICE_FIRST &&
        cmd != J2534_CMD_GET_LAST_ERROR) {
        // dev_get_last_error runs first, and the generic name is stored only when last_error is
        // still empty afterwards.
        if (status == ERR_FAILED) {
            dev_get_last_error();
            bool empty;
            {
                std::lock_guard<std::mutex> lock(last_error_mutex);
                empty = last_error[0] == 0;
            }
            if (empty) store_last_error("ERR_FAILED", false);
        } else {
            set_last_err(static_cast<int32_t>(status));
        }
    }
    return static_cast<int32_t>(status);
}

// Advancing the sequence makes a late reply to the abandoned request fail the sequence check. With
// sequence 2 the reply carries 3, but the next request expects 4.
int32_t J2534_com::link_failed(int error) {
    char text[LAST_ERROR_SIZE];
    sys_error_text(text, sizeof text, error);
    store_last_error(text, true);
    rx.advance_sequence();
    return ERR_DEVICE_NOT_CONNECTED;
}

int32_t J2534_com::send_command(uint8_t cmd, const uint8_t *req, uint32_t req_len, uint8_t *resp,
                                uint32_t *resp_len, uint32_t wait_ms, uint32_t *elapsed_ms) {
    return exchange(cmd, req, req_len, resp, resp_len, wait_ms, elapsed_ms, nullptr);
}

// Holds cmd_mutex for the whole exchange. The mutex is recursive, so the error-text fetch in
// extract_response_ret can run its own exchange on the same thread.
int32_t J2534_com::exchange(uint8_t cmd, const uint8_t *req, uint32_t req_len, uint8_t *resp,
                            uint32_t *resp_len, uint32_t wait_ms, uint32_t *elapsed_ms,
                            bool *answered) {
    log_write_pending(); // the lines so far are on disk before the wait
    std::lock_guard<std::recursive_mutex> lock(cmd_mutex);
    rx.expect(cmd);
    *elapsed_ms = 0;
    if (answered) *answered = false;
    // Resets the expected command to 0 on every return path, early ones included.
    struct ClearCmd {
        FrameReader &r;
        ~ClearCmd() { r.expect(0); }
    } clear_cmd{rx};

    if (req_len > REQ_PAYLOAD_MAX)
        return set_last_error("req_size %u exceeds buffer limit %u", req_len, REQ_PAYLOAD_MAX);
    // A null request sends no payload, whatever req_len says.
    if (!req) req_len = 0;
    if (!transport || !transport->is_open()) return ERR_DEVICE_NOT_CONNECTED;

    // Areas of this thread: an exchange nested in this one (the error text fetch) starts only
    // after this one has finished with them.
    ThreadScratch &scratch = thread_scratch();
    uint8_t *frame = scratch.frame;
    frame[0] = cMarker;
    frame[1] = cmd;
    frame[2] = static_cast<uint8_t>(req_len & 0xFF);
    // The fourth byte carries the length's high bits plus the sequence in its top three bits. For
    // example, 10 payload bytes with sequence 3 give 0x0A and 0x60, and the frame is req_len + 5
    // bytes with a trailing 0x00.
    frame[3] = static_cast<uint8_t>((req_len >> 8) | (rx.sequence() << 5));
    if (req_len && req != frame + 4) memcpy(frame + 4, req, req_len); // else built in place
    frame[4 + req_len] = 0x00;

    // The write and the wait share one deadline.
    rx.reset();
    Deadline deadline = Deadline::in(wait_ms);
    SysError why;
    // A failed write advances the sequence just as a lost answer does, so no reply to this request
    // is accepted later.
    if (!transport->write(frame, req_len + 5, deadline, &why)) {
        store_last_error(why.reason, true);
        if (link_params && link_params->send_failure_label)
            log('E', "%s: %s\n", link_params->send_failure_label, why.reason);
        rx.advance_sequence();
        return ERR_DEVICE_NOT_CONNECTED;
    }
    // The clock is read once a read has come back without completing the answer.
    uint8_t *chunk = scratch.chunk;
    while (!rx.done()) {
        int n = transport->read(chunk, READ_CHUNK, deadline, &why);
        // IO_GONE ends the exchange at once, while a read that returns nothing ends it only once
        // the shared deadline has passed.
        if (n == IO_GONE) {
            *elapsed_ms = deadline.spent();
            store_last_error(why.reason, true);
            rx.advance_sequence();
            return ERR_DEVICE_NOT_CONNECTED;
        }
        if (n > 0) {
            rx.feed(chunk, static_cast<uint16_t>(n));
            if (rx.done()) break;
        }
        if (deadline.passed()) {
            *elapsed_ms = deadline.spent();
            return link_failed(sys_err_timed_out());
        }
    }
    *elapsed_ms = deadline.spent();

    uint32_t capacity = *resp_len;
    uint32_t got = rx.length();
    if (got > capacity) log('E', "response overflow: recive_len=%u > res_size=%u\n", got, capacity);
    // The status bytes are kept aside because resp may be null or shorter than two bytes, and rx
    // is reset before they are read.
    uint8_t head[2] = {rx.payload()[0], rx.payload()[1]};
    if (resp) memcpy(resp, rx.payload(), got < capacity ? got : capacity);
    *resp_len = got;
    rx.reset();
    if (answered) *answered = true;
    if (comm_type == DEV_TYPE_SERIAL)
        log('V', "serial packet received l:%i\n", static_cast<int>(got));

    // An answer under two bytes is an error only for non-service commands; a short answer to a
    // service command succeeds.
    if (got >= 2) return extract_response_ret(cmd, head);
    if (cmd < J2534_CMD_SERVICE_FIRST) return set_last_error("short response: %u bytes", got);
    return STATUS_NOERROR;
}

// An answer with any content counts as success. Without an answer, the length is zeroed and a zero
// status becomes ERR_DEVICE_NOT_CONNECTED.
int32_t J2534_com::service_exchange(uint8_t cmd, const uint8_t *req, uint32_t req_len,
                                    uint8_t *resp, uint32_t *resp_len, uint32_t wait_ms,
                                    uint32_t *elapsed_ms) {
    // These answers begin with a one-byte status or with text, so whether an answer came is
    // told by the exchange itself, never by the value of its first two bytes.
    bool answered = false;
    int32_t status = exchange(cmd, req, req_len, resp, resp_len, wait_ms, elapsed_ms, &answered);
    if (answered) return STATUS_NOERROR;
    *resp_len = 0;
    return status != STATUS_NOERROR ? status : ERR_DEVICE_NOT_CONNECTED;
}

// Writes the fields into the first 12 bytes and the data from TX_RECORD_HEADER on, then returns
// the record's total length.
uint32_t put_tx_record(uint8_t *r, const MsgHead &m, const uint8_t *data) {
    put_u32le(r, m.ProtocolID);
    put_u32le(r + 4, m.TxFlags);
    put_u16le(r + 8, static_cast<uint16_t>(m.DataSize));
    put_u16le(r + 10, static_cast<uint16_t>(m.ExtraDataIndex));
    memcpy(r + TX_RECORD_HEADER, data, m.DataSize);
    return TX_RECORD_HEADER + m.DataSize;
}

void J2534_com::log(char level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog_line(dev_index, level, tag, fmt, ap);
    va_end(ap);
}

void J2534_com::vlog(char level, const char *fmt, va_list ap) {
    vlog_line(dev_index, level, tag, fmt, ap);
}

void J2534_com::log_msgs(char level, const MsgRecords &msgs, uint32_t count, bool tx,
                         const char *head) {
    LogLine line(dev_index, level, tag);
    // A disabled level returns before the message list is formatted.
    if (!line.enabled()) return;
    line.text(head);
    add_msg_list(line, msgs, count, tx);
    line.append("\n", 1);
    line.write();
}

int32_t J2534_com::fail_line(int32_t status, const char *call, uint32_t ms, const char *tail) {
    log('E', "%s > %s %ums%s\n", call, reason().text, ms, tail);
    return status;
}

int32_t J2534_com::ok_line(const char *call, uint32_t ms) {
    log('I', "%s > ok %ums\n", call, ms);
    return STATUS_NOERROR;
}

// Sends with resp_size as capacity and turns an answer shorter than min_len into a short-response
// error. Any failure is logged with fail_tail.
int32_t J2534_com::run(const char *call, uint8_t cmd, const uint8_t *req, uint32_t req_len,
                       uint8_t *resp, uint32_t resp_size, uint32_t min_len, uint32_t wait_ms,
                       uint32_t *elapsed_ms, const char *fail_tail) {
    uint32_t len = resp_size;
    int32_t status = send_command(cmd, req, req_len, resp, &len, wait_ms, elapsed_ms);
    if (status == STATUS_NOERROR && len < min_len)
        status = set_last_error("short response: %u bytes", len);
    if (status != STATUS_NOERROR) fail_line(status, call, *elapsed_ms, fail_tail);
    return status;
}
