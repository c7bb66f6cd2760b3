// The firmware update commands: begin, numbered chunks, end and abort.
#include <cstring>

#include "link/commands.h"
#include "link/j2534_com.h"
#include "link/scratch.h"
#include "link/service/ota.h"
#include "link/wire.h"

namespace {

// OTA_BEGIN gets the longest wait of the four commands.
constexpr uint32_t BEGIN_WAIT_MS = 30000;
constexpr uint32_t DATA_WAIT_MS = 5000;
constexpr uint32_t END_WAIT_MS = 15000;
constexpr uint32_t ABORT_WAIT_MS = 5000;

// Answer buffers are larger than the parse minimums of 6, 3 and 1 bytes.
constexpr uint32_t BEGIN_ANSWER_SIZE = 16;
constexpr uint32_t DATA_ANSWER_SIZE = 8;
constexpr uint32_t END_ANSWER_SIZE = 4;

} // namespace

// Packs the three section sizes as 12 little-endian bytes, in the order ota_header_read reads
// them. Returns OTA_ERR_LINK on a transport failure or short answer and OTA_ERR_BEGIN when the
// status is not OTA_OK. answer is filled whenever the answer parses.
int32_t ota_begin(J2534_com &link, uint32_t devs, uint32_t ota0, uint32_t ota1,
                  ota_begin_response_t *answer) {
    link.log('I', "OTA_BEGIN: devs=%u, ota0=%u, ota1=%u\n", devs, ota0, ota1);
    uint8_t req[OTA_HEADER_SIZE];
    put_u32le(req, devs);
    put_u32le(req + 4, ota0);
    put_u32le(req + 8, ota1);
    uint8_t resp[BEGIN_ANSWER_SIZE] = {};
    uint32_t len = sizeof resp, elapsed = 0;
    int32_t status = link.service_exchange(J2534_CMD_OTA_BEGIN, req, sizeof req, resp, &len,
                                           BEGIN_WAIT_MS, &elapsed);
    if (status != STATUS_NOERROR) {
        link.log('E', "OTA_BEGIN transport error: ret=%d\n", status);
        return OTA_ERR_LINK;
    }
    if (!ota_parse_begin(resp, len, answer)) {
        link.log('E', "OTA_BEGIN: response too short (%u bytes)\n", len);
        return OTA_ERR_LINK;
    }
    link.log('I', "OTA_BEGIN response: status=%u, chunk=%u, total=%u, slot=%u (time=%u ms)\n",
             answer->status, answer->chunk, answer->total, answer->slot, elapsed);
    return answer->status != OTA_OK ? OTA_ERR_BEGIN : 0;
}

// Request layout: sequence as u16, the chunk bytes, then crc as u32. Example: a 1024-byte chunk
// makes a 1030-byte request with the crc at offset 1026.
int32_t ota_data(J2534_com &link, uint16_t sequence, const uint8_t *data, uint16_t length,
                 uint32_t crc, ota_data_response_t *answer) {
    // Built in the request frame itself: the chunk's one copy.
    // A longer one is refused by the exchange, unsent.
    uint32_t req_len = length + 6u;
    // Nothing may build another request on this thread between here and the exchange, since both
    // use the same frame area.
    uint8_t *req = frame_payload(thread_scratch());
    if (req_len <= REQ_PAYLOAD_MAX) {
        put_u16le(req, sequence);
        if (length) memcpy(req + 2, data, length);
        put_u32le(req + 2 + length, crc);
    }
    uint8_t resp[DATA_ANSWER_SIZE] = {};
    uint32_t len = sizeof resp, elapsed = 0;
    int32_t status =
        link.service_exchange(J2534_CMD_OTA_DATA, req, req_len, resp, &len, DATA_WAIT_MS, &elapsed);
    if (status != STATUS_NOERROR) {
        link.log('E', "OTA_DATA[%u] transport error: ret=%d\n", sequence, status);
        return OTA_ERR_LINK;
    }
    if (!ota_parse_data(resp, len, answer)) {
        link.log('E', "OTA_DATA[%u]: response too short (%u bytes)\n", sequence, len);
        return OTA_ERR_LINK;
    }
    // A CRC mismatch gets its own result, apart from other refusals, so a caller can resend the
    // same sequence.
    if (answer->status == OTA_CRC_ERROR) {
        link.log('W', "OTA_DATA[%u]: CRC error, need retry\n", sequence);
        return OTA_ERR_CRC;
    }
    if (answer->status != OTA_OK) {
        link.log('E', "OTA_DATA[%u]: device error %u\n", sequence, answer->status);
        return OTA_ERR_DATA;
    }
    return 0;
}

// A link that drops after the command left, or a success with an empty answer, both count as a
// finished update.
int32_t ota_end(J2534_com &link, ota_end_response_t *answer) {
    link.log('I', "OTA_END: finalizing update...\n");
    auto held = link.hold();
    uint8_t resp[END_ANSWER_SIZE] = {};
    uint32_t len = sizeof resp, elapsed = 0;
    // A link that was gone before the command left means the update was never finalised.
    bool sent = link.link_up();
    int32_t status =
        link.service_exchange(J2534_CMD_OTA_END, nullptr, 0, resp, &len, END_WAIT_MS, &elapsed);
    // Example: a link up before the send that drops during the wait sets OTA_OK and returns 0,
    // while a link already down falls through to OTA_ERR_LINK.
    if (status == ERR_DEVICE_NOT_CONNECTED && sent) {
        link.log('I', "OTA_END: device disconnected (rebooting) - treating as success\n");
        answer->status = OTA_OK;
        return 0;
    }
    if (status != STATUS_NOERROR) {
        link.log('E', "OTA_END transport error: ret=%d\n", status);
        return OTA_ERR_LINK;
    }
    // ota_parse_status fails only on an empty answer, so a success with no bytes is taken as the
    // device rebooting.
    if (!ota_parse_status(resp, len, &answer->status)) {
        link.log('I', "OTA_END: no response (device rebooting) - treating as success\n");
        answer->status = OTA_OK;
        return 0;
    }
    link.log('I', "OTA_END response: status=%u (time=%u ms)\n", answer->status, elapsed);
    if (answer->status == OTA_OK) return 0;
    link.log('E', "OTA_END: device error %u\n", answer->status);
    return OTA_ERR_END;
}

// Returns 0 whatever status the device answers and leaves that status in answer for the caller to
// judge.
int32_t ota_abort(J2534_com &link, ota_abort_response_t *answer) {
    link.log('I', "OTA_ABORT: aborting update...\n");
    uint8_t resp[END_ANSWER_SIZE] = {};
    uint32_t len = sizeof resp, elapsed = 0;
    int32_t status =
        link.service_exchange(J2534_CMD_OTA_ABORT, nullptr, 0, resp, &len, ABORT_WAIT_MS, &elapsed);
    if (status != STATUS_NOERROR) {
        link.log('E', "OTA_ABORT transport error: ret=%d\n", status);
        return OTA_ERR_LINK;
    }
    if (!ota_parse_status(resp, len, &answer->status)) {
        link.log('E', "OTA_ABORT: response too short (%u bytes)\n", len);
        return OTA_ERR_LINK;
    }
    link.log('I', "OTA_ABORT response: status=%u (time=%u ms)\n", answer->status, elapsed);
    return 0;
}
