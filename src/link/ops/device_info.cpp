// Device information operations.
#include <cstdio>
#include <cstring>

#include "common/number_text.h"
#include "link/j2534_com.h"
#include "link/wire.h"

namespace {
constexpr size_t VERSION_TEXT_SIZE = 80;
constexpr size_t CALL_TEXT_SIZE = 128;

constexpr uint32_t MARKS_OFFSET = 4;
constexpr uint32_t SECACC_HEADER = 32;
constexpr uint32_t SECACC_BYTES_OFFSET = 13;
constexpr uint32_t SECACC_BYTES_MAX = 19;
} // namespace

// Answers shorter than these records read as 0 where they end.
int32_t J2534_com::read_version(char *firmware_version) {
    // A null buffer is refused before any command, and no log line is written.
    if (!firmware_version) return ERR_NULL_PARAMETER;
    uint8_t resp[12] = {};
    uint32_t elapsed = 0;
    int32_t status = run("rd_ver", J2534_CMD_READ_VERSION, nullptr, 0, resp, sizeof resp, 0,
                         timeout_ms, &elapsed);
    if (status != STATUS_NOERROR) return status;
    // "FW:%u;HW:%.8X;SN:%u" (at most 39 characters), without printf: hosts poll it.
    static_assert(VERSION_TEXT_SIZE > 39, "the version text fits");
    // The answer carries HW as u16 at offset 2, FW as u32 at offset 4 and SN as u32 at offset 8.
    // The text is assembled in FW, HW, SN order, moving on by the character count each writer
    // returns. The longest is 3+10+4+8+4+10 = 39.
    char *p = firmware_version;
    memcpy(p, "FW:", 3);
    p += 3 + put_dec(p + 3, get_u32le(resp + 4));
    memcpy(p, ";HW:", 4);
    p += 4 + put_hex(p + 4, get_u16le(resp + 2), 8);
    memcpy(p, ";SN:", 4);
    p += 4 + put_dec(p + 4, get_u32le(resp + 8));
    *p = '\0';
    log('I', "rd_ver > ver:%s %ums\n", firmware_version, elapsed);
    return STATUS_NOERROR;
}

int32_t J2534_com::set_programming_voltage(uint32_t pin, uint32_t voltage) {
    char call[CALL_TEXT_SIZE];
    snprintf(call, sizeof call, "set_volt pin:%u, v:%u", pin, voltage);
    uint8_t req[4];
    // Both pin and voltage are cut to 16 bits for the request.
    put_u16le(req, static_cast<uint16_t>(pin));
    // VOLTAGE_OFF and SHORT_TO_GROUND travel as 16 bits
    put_u16le(req + 2, static_cast<uint16_t>(voltage));
    uint8_t resp[2] = {};
    uint32_t elapsed = 0;
    int32_t status = run(call, J2534_CMD_SET_VOLTAGE, req, sizeof req, resp, sizeof resp, 0,
                         timeout_ms, &elapsed);
    return status == STATUS_NOERROR ? ok_line(call, elapsed) : status;
}

int32_t J2534_com::read_marks(mark_t *marks) {
    if (!marks) return ERR_NULL_PARAMETER;
    uint8_t resp[MARKS_OFFSET + sizeof(mark_t)] = {};
    uint32_t elapsed = 0;
    // With a minimum length of 0, any answer that passes the status check is accepted. The record
    // is taken from byte MARKS_OFFSET onward of the zero-filled area.
    int32_t status = run("rd_mask", J2534_CMD_READ_MARKS, nullptr, 0, resp, sizeof resp, 0,
                         timeout_ms, &elapsed);
    if (status != STATUS_NOERROR) return status;
    memcpy(marks->data, resp + MARKS_OFFSET, sizeof marks->data);
    return ok_line("rd_mask", elapsed);
}

int32_t J2534_com::dev_status(uint32_t channel, uint16_t *tp, uint32_t *mem, uint32_t *battery_mv) {
    uint8_t req[2];
    put_u16le(req, static_cast<uint16_t>(channel));
    uint8_t resp[12] = {};
    uint32_t elapsed = 0;
    int32_t status = run("status", J2534_CMD_STATUS, req, sizeof req, resp, sizeof resp, 0,
                         timeout_ms, &elapsed);
    if (status != STATUS_NOERROR) return status;
    // Answer layout: tp as u16 at offset 2, memory as u32 at 4, battery millivolts as u32 at 8.
    uint16_t tp_value = get_u16le(resp + 2);
    uint32_t mem_value = get_u32le(resp + 4);
    uint32_t mv = get_u32le(resp + 8);
    // Null outputs are skipped, but all three values are still logged.
    if (tp) *tp = tp_value;
    if (mem) *mem = mem_value;
    if (battery_mv) *battery_mv = mv;
    // Millivolts are printed as volts with one decimal place. Example: 12345 becomes "12.3".
    log('I', "status > tp:%u mem:%u bat_v:%u.%u %ums\n", static_cast<unsigned>(tp_value), mem_value,
        mv / 1000, mv % 1000 / 100, elapsed);
    return STATUS_NOERROR;
}

int32_t J2534_com::secacc(uint32_t channel, const pt_msg_t *msg, uint32_t arg32,
                          const uint8_t *bytes, uint8_t num_bytes, uint8_t arg1, uint8_t arg2,
                          uint32_t timeout) {
    // A message with DataSize 0 is handled like no message; only the header is sent.
    bool with_msg = msg && msg->DataSize != 0;
    if (with_msg && msg->DataSize > PT_MSG_DATA_SIZE)
        return fail_line(set_last_err(ERR_INVALID_MSG), "SecAcc", 0);

    uint8_t req[SECACC_HEADER + TX_RECORD_HEADER + PT_MSG_DATA_SIZE + 4] = {};
    // Header layout: channel u16 at 0, arg1 at 2, arg2 at 3, timeout u32 at 4, arg32 u32 at 8,
    // num_bytes at 12, then the bytes from 13.
    put_u16le(req, static_cast<uint16_t>(channel));
    req[2] = arg1;
    req[3] = arg2;
    put_u32le(req + 4, timeout);
    put_u32le(req + 8, arg32);
    req[12] = num_bytes;
    // At most 19 bytes are copied, so they end at 13+19 = 32, the size of the header.
    if (bytes && num_bytes)
        memcpy(req + SECACC_BYTES_OFFSET, bytes,
               num_bytes < SECACC_BYTES_MAX ? num_bytes : SECACC_BYTES_MAX);
    uint32_t len = SECACC_HEADER;
    if (with_msg) {
        put_tx_record(req + SECACC_HEADER, *msg);
        // The request was zero-initialised, so the padding after the data goes out as zeros.
        len += TX_RECORD_HEADER + padded_data_size(msg->DataSize); // the fill stays 0
    }

    uint8_t resp[2] = {};
    uint32_t elapsed = 0;
    // The wait is the link's time-out plus the one given, capped at UINT32_MAX. Example: 1000 +
    // 5000 gives 6000 ms.
    uint32_t wait = timeout > UINT32_MAX - timeout_ms ? UINT32_MAX : timeout_ms + timeout;
    int32_t status =
        run("SecAcc", J2534_CMD_SECACC, req, len, resp, sizeof resp, 0, wait, &elapsed);
    if (status != STATUS_NOERROR) return status;
    log('I', "SecAcc > OK %ums\n", elapsed);
    return STATUS_NOERROR;
}
