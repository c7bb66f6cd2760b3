// Ioctl: one command 0x4A per supported identifier.
#include "common/printf_check.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "link/j2534_com.h"
#include "link/payload_limits.h"
#include "link/scratch.h"
#include "link/wire.h"
#include "log/j2534_log_fmt.h"
#include "platform/ignition.h"
#include "platform/lib_hooks.h"

namespace {

// The size of the answer area each Call uses; send clears this many bytes and cuts resp_len to it.
constexpr uint32_t IOCTL_RESP_MAX = 6000;
static_assert(IOCTL_PAYLOAD_MAX <= FRAME_MAX && IOCTL_RESP_MAX <= FRAME_MAX, "areas hold an ioctl");

// The largest DataSize fast_init accepts for its message. A larger one is refused with
// ERR_INVALID_MSG before any command is sent.
constexpr uint32_t FAST_INIT_DATA_MAX = 260;
// The length an answer needs to carry one u32 after the ioctl header; both battery_voltage and
// optional_u32 check it.
constexpr uint32_t U32_ANSWER = IOCTL_HEADER + 4;
constexpr uint32_t VBATT_PIN = 16;
constexpr uint32_t IGNITION_PIN = 1;
constexpr uint32_t FIVE_BAUD_KEY_BYTES = 2;
// This offset counts from the start of the response, not from answer().
constexpr uint32_t FIVE_BAUD_KEY_OFFSET = 10;
constexpr uint32_t ISO13400_RECORD = 40;
constexpr uint32_t HSFZ_RECORD = 8;
// The Supported value that param_info logs without the "(NS)" mark.
constexpr uint32_t SUPPORTED = 1;

// A 0 in kIoctls makes J2534_com::ioctl use the link's timeout_ms instead.
constexpr uint32_t WAIT_DEFAULT = 0; // the link's command time-out
constexpr uint32_t WAIT_INIT_MS = 2000;
constexpr uint32_t WAIT_LONG_MS = 5000;
constexpr uint32_t WAIT_TCP_MS = 15000;

constexpr size_t CALL_TEXT_SIZE = 256;

// COMMON fail lines carry the call text "io <channel> <name>"; SHORT ones say just "ioctl".
enum class FailLine { COMMON, SHORT };

// One ioctl in progress: call text, request, answer and the log lines they share.
struct Call {
    // Writes the request header: the channel's low 16 bits at 0, the id's low 16 bits at 2 and a
    // count of 0 at 4. The call text used by every log line is also built here.
    Call(J2534_com &link, uint32_t chan, uint32_t ioctl_id, uint32_t wait, FailLine fail)
        : com(link), channel(chan), wait_ms(wait), fail_line(fail) {
        ioctl_to_string(name, sizeof name, ioctl_id);
        snprintf(text, sizeof text, "io %u %s", channel, name);
        put_u16le(req, static_cast<uint16_t>(channel));
        put_u16le(req + 2, static_cast<uint16_t>(ioctl_id));
        put_u32le(req + 4, 0);
    }

    uint8_t *data() { return req + IOCTL_HEADER; }
    const uint8_t *answer() const { return resp + IOCTL_HEADER; }
    // The answer's count field sits at offset 4, the same place as the request's.
    uint32_t answer_count() const { return get_u32le(resp + 4); }

    // Sends the header with `count` and `data_len` bytes of data; resp_len is what
    // arrived, cut to the room. Bytes an answer lacks read as 0.
    int32_t send(uint32_t count, uint32_t data_len) {
        // The count is written only now, so handlers fill data() first and then call send.
        put_u32le(req + 4, count);
        memset(resp, 0, IOCTL_RESP_MAX);
        uint32_t len = IOCTL_RESP_MAX;
        int32_t status = com.send_command(J2534_CMD_IOCTL, req, IOCTL_HEADER + data_len, resp, &len,
                                          wait_ms, &elapsed);
        // Example: if send_command reports 6100 bytes, resp_len becomes 6000, the room that was
        // given.
        resp_len = len < IOCTL_RESP_MAX ? len : IOCTL_RESP_MAX;
        return status;
    }

    ErrorText reason() { return com.reason(); }

    // The log line reads the name that set_last_err just stored.
    int32_t null_argument() {
        com.set_last_err(ERR_NULL_PARAMETER);
        com.log('E', "%s > %s\n", text, reason().text);
        return ERR_NULL_PARAMETER;
    }

    int32_t too_many(uint32_t n, uint32_t limit) {
        com.set_last_err(ERR_INVALID_IOCTL_VALUE);
        com.log('E', "%s > %s (%u > %u)\n", text, reason().text, n, limit);
        return ERR_INVALID_IOCTL_VALUE;
    }

    int32_t bad_byte_count(uint32_t n) {
        com.set_last_err(ERR_INVALID_IOCTL_VALUE);
        com.log('E', "%s > %s (%u байт)\n", text, reason().text, n);
        return ERR_INVALID_IOCTL_VALUE;
    }

    int32_t failed(int32_t status) {
        // fail_line writes the status's reason; the entry's FailLine chooses which call text goes
        // in front of it.
        return com.fail_line(status, fail_line == FailLine::SHORT ? "ioctl" : text, elapsed);
    }

    int32_t ok() { return com.ok_line(text, elapsed); }

    J2534_com &com;
    uint32_t channel;
    uint32_t wait_ms;
    FailLine fail_line;
    char name[IOCTL_NAME_SIZE];
    char text[CALL_TEXT_SIZE];
    // Request and answer in this thread's areas: an ioctl never runs inside another.
    uint8_t *req = thread_scratch().request;
    uint8_t *resp = thread_scratch().answer;
    uint32_t resp_len = 0;
    uint32_t elapsed = 0;
};

// Items joined by "|", cut at the buffer's end.
class ListText {
  public:
    // Static so that the buf_ initialiser can empty the scratch text before the first add.
    static char *init(char *buf) {
        buf[0] = '\0';
        return buf;
    }

    // Counts calls, not successful adds, so "|" follows the first call even if that item was cut.
    const char *sep() { return items_++ ? "|" : ""; }

    void add(const char *fmt, ...) PRINTF_CHECK(2, 3) {
        size_t room = LIST_TEXT_SIZE - len_;
        // With room 1 or less only the terminator would fit, so every later item is dropped
        // without a word.
        if (room <= 1) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf_ + len_, room, fmt, ap);
        va_end(ap);
        // When vsnprintf reports more than fits, len_ advances by room-1. Example: with room 5 and
        // a 9-character item, 4 characters are kept and the next add sees room 1 and stops.
        if (n > 0) len_ += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
    }

    const char *c_str() const { return buf_; }

  private:
    // Every ListText of a thread starts over the same scratch buffer, so a second one in the same
    // thread empties the first.
    char *buf_ = init(thread_scratch().list_text);
    size_t len_ = 0;
    unsigned items_ = 0;
};

void add_config_pair(ListText &list, const SCONFIG &pair) {
    char param[PARAM_NAME_SIZE];
    ioctl_param_to_string(param, sizeof param, pair.Parameter);
    list.add("%s%s:%u", list.sep(), param, pair.Value);
}

// Checks a configuration list and packs its pairs. A list without pairs is refused
// silently, as hosts probe with it.
int32_t pack_config(Call &c, const SCONFIG_LIST *list) {
    if (!list) return c.null_argument();
    if (list->NumOfParams == 0 || !list->ConfigPtr) return ERR_NULL_PARAMETER;
    // Lists over the limit are refused before any byte is written into the request.
    if (list->NumOfParams > MAX_CONFIG_PAIRS)
        return c.too_many(list->NumOfParams, MAX_CONFIG_PAIRS);
    for (uint32_t i = 0; i < list->NumOfParams; ++i) {
        // Each pair takes CONFIG_PAIR bytes: Parameter at +0, Value at +4.
        put_u32le(c.data() + i * CONFIG_PAIR, list->ConfigPtr[i].Parameter);
        put_u32le(c.data() + i * CONFIG_PAIR + 4, list->ConfigPtr[i].Value);
    }
    return STATUS_NOERROR;
}

int32_t get_config(Call &c, void *input, void *) {
    auto *list = static_cast<SCONFIG_LIST *>(input);
    int32_t status = pack_config(c, list);
    if (status != STATUS_NOERROR) return status;
    uint32_t n = list->NumOfParams;
    // The count is the number of pairs and the data length is n pairs.
    status = c.send(n, n * CONFIG_PAIR);
    if (status != STATUS_NOERROR) return c.failed(status);
    // The answer must carry all n pairs. A shorter one is logged by set_last_error, returns
    // ERR_FAILED and leaves the caller's list unchanged.
    if (c.resp_len < IOCTL_HEADER + n * CONFIG_PAIR)
        return c.com.set_last_error("%s: answer too short (%u bytes for %u pairs)", c.name,
                                    c.resp_len, n);

    ListText pairs;
    for (uint32_t i = 0; i < n; ++i) {
        SCONFIG &dst = list->ConfigPtr[i];
        // Parameter is overwritten from the answer too, not only Value.
        dst.Parameter = get_u32le(c.answer() + i * CONFIG_PAIR);
        dst.Value = get_u32le(c.answer() + i * CONFIG_PAIR + 4);
        add_config_pair(pairs, dst);
    }
    c.com.log('I', "%s > %s %ums\n", c.text, pairs.c_str(), c.elapsed);
    return STATUS_NOERROR;
}

int32_t set_config(Call &c, void *input, void *) {
    auto *list = static_cast<const SCONFIG_LIST *>(input);
    int32_t status = pack_config(c, list);
    if (status != STATUS_NOERROR) return status;
    uint32_t n = list->NumOfParams;
    // The text is built before sending so that the failure line can also show the values that were
    // asked for.
    ListText pairs;
    for (uint32_t i = 0; i < n; ++i)
        add_config_pair(pairs, list->ConfigPtr[i]);

    status = c.send(n, n * CONFIG_PAIR);
    if (status != STATUS_NOERROR) {
        c.com.log('E', "%s %s > %s %ums\n", c.text, pairs.c_str(), c.reason().text, c.elapsed);
        return status;
    }
    c.com.log('I', "%s %s > ok %ums\n", c.text, pairs.c_str(), c.elapsed);
    return STATUS_NOERROR;
}

// The battery voltage, always asked as READ_VBATT; note goes after the voltage in the log line.
int32_t battery_voltage(Call &c, uint32_t *millivolts, const char *note = "") {
    // Replaces the id in the header, so READ_J1962PIN_VOLTAGE also asks for READ_VBATT. c.text
    // still names the ioctl the caller requested.
    put_u16le(c.req + 2, READ_VBATT);
    int32_t status = c.send(0, 0);
    if (status != STATUS_NOERROR) return c.failed(status);
    if (c.resp_len < U32_ANSWER)
        return c.com.set_last_error("%s: answer too short (%u bytes)", c.name, c.resp_len);
    uint32_t mv = get_u32le(c.answer());
    *millivolts = mv;
    // Example: 12345 mV is logged as "v:12.3" followed by the note.
    c.com.log('I', "%s > v:%i.%i%s %ums\n", c.text, static_cast<int>(mv / 1000),
              static_cast<int>(mv % 1000 / 100), note, c.elapsed);
    return STATUS_NOERROR;
}

int32_t read_vbatt(Call &c, void *, void *output) {
    if (!output) return c.null_argument();
    return battery_voltage(c, static_cast<uint32_t *>(output));
}

// The ignition pin: the user's answer in the ignition window; the battery's voltage when on.
int32_t ignition_voltage(Call &c, uint32_t *millivolts) {
    // The dialog is shown before ignition_is_on is read. When the ignition is off, 0 is returned
    // without sending any command.
    ShowIgnitionDialog(library_module());
    if (ignition_is_on()) return battery_voltage(c, millivolts, " (ignition:ON)");
    *millivolts = 0;
    c.com.log('I', "%s > v:%i.%i (ignition:OFF)\n", c.text, 0, 0);
    return STATUS_NOERROR;
}

// The battery pin, and the ignition pin where the platform can ask the user.
int32_t read_pin_voltage(Call &c, void *input, void *output) {
    if (!input || !output) return c.null_argument();
    uint32_t pin = *static_cast<const uint32_t *>(input);
    // Pin 1 is served only where the platform supports the ignition question. Elsewhere it fails
    // the VBATT_PIN check below with ERR_PIN_NOT_SUPPORTED.
    if (pin == IGNITION_PIN && ignition_pin_supported())
        return ignition_voltage(c, static_cast<uint32_t *>(output));
    if (pin != VBATT_PIN) {
        c.com.set_last_err(ERR_PIN_NOT_SUPPORTED);
        c.com.log('E', "%s > ERR_PIN_INVALID\n", c.text);
        return ERR_PIN_NOT_SUPPORTED;
    }
    return battery_voltage(c, static_cast<uint32_t *>(output));
}

int32_t five_baud_init(Call &c, void *input, void *output) {
    auto *in = static_cast<const SBYTE_ARRAY *>(input);
    auto *out = static_cast<SBYTE_ARRAY *>(output);
    // An empty input may have a null BytePtr, but the output must always have a buffer.
    if (!in || !out || !out->BytePtr || (in->NumOfBytes && !in->BytePtr)) return c.null_argument();
    if (in->NumOfBytes > MAX_BYTE_ARRAY) return c.bad_byte_count(in->NumOfBytes);
    if (in->NumOfBytes) memcpy(c.data(), in->BytePtr, in->NumOfBytes);
    // The byte count serves as both the header count and the data length.
    int32_t status = c.send(in->NumOfBytes, in->NumOfBytes);
    if (status != STATUS_NOERROR) return c.failed(status);
    if (c.resp_len < FIVE_BAUD_KEY_OFFSET + FIVE_BAUD_KEY_BYTES)
        return c.com.set_last_error("%s: answer too short (%u bytes)", c.name, c.resp_len);
    // The key is always 2 bytes, and out->NumOfBytes is set to 2.
    out->NumOfBytes = FIVE_BAUD_KEY_BYTES;
    memcpy(out->BytePtr, c.resp + FIVE_BAUD_KEY_OFFSET, FIVE_BAUD_KEY_BYTES);
    return c.ok();
}

int32_t fast_init(Call &c, void *input, void *output) {
    auto *in = static_cast<const pt_msg_t *>(input);
    auto *out = static_cast<pt_msg_t *>(output);
    uint32_t count = 0;
    uint32_t len = 0;
    if (in) {
        if (in->DataSize > FAST_INIT_DATA_MAX) {
            c.com.set_last_err(ERR_INVALID_MSG);
            c.com.log('E', "%s > %s 0ms\n", c.text, c.reason().text);
            return ERR_INVALID_MSG;
        }
        count = 1;
        // put_tx_record returns the record's length, which becomes the data length sent.
        len = put_tx_record(c.data(), *in);
    }
    // Cleared first, so an answer with a zero count, or a failure, leaves the caller's message
    // empty.
    if (out) out->DataSize = 0;

    int32_t status = c.send(count, len);
    if (status != STATUS_NOERROR) return c.failed(status);
    if (c.answer_count() != 0) {
        // By the time a null output is refused here, the command has already run on the VCI.
        if (!out) return c.com.set_last_err(ERR_NULL_PARAMETER);
        rx_frame_t f;
        // An answer no longer than the header gives 0 available bytes, so get_rx_frame sees
        // nothing and the frame is rejected.
        uint32_t avail = c.resp_len > IOCTL_HEADER ? c.resp_len - IOCTL_HEADER : 0;
        if (!get_rx_frame(c.answer(), avail, &f))
            return c.com.set_last_error("%s: bad answer frame (data_size %u, %u bytes received)",
                                        c.name, f.data_size, c.resp_len);
        out->ProtocolID = f.protocol_id;
        out->RxStatus = f.rx_status;
        out->Timestamp = f.timestamp;
        out->DataSize = f.data_size;
        out->ExtraDataIndex = f.extra_data_index;
        memcpy(out->Data, f.data, f.data_size);
    }
    return c.ok();
}

int32_t header_only(Call &c, void *, void *) {
    int32_t status = c.send(0, 0);
    if (status != STATUS_NOERROR) return c.failed(status);
    return c.ok();
}

int32_t clear_rx_buffer(Call &c, void *, void *) {
    int32_t status = c.send(0, 0);
    // What was fetched before the clear must not be read after it, whatever the VCI says.
    c.com.rx_cache_clear(c.channel);
    if (status != STATUS_NOERROR) return c.failed(status);
    return c.ok();
}

int32_t byte_array(Call &c, void *input, void *) {
    auto *in = static_cast<const SBYTE_ARRAY *>(input);
    if (!in) return c.null_argument();
    // Unlike five_baud_init, an empty array is refused here, and so is a null BytePtr.
    if (!in->BytePtr || in->NumOfBytes == 0 || in->NumOfBytes > MAX_BYTE_ARRAY)
        return c.bad_byte_count(in->NumOfBytes);
    memcpy(c.data(), in->BytePtr, in->NumOfBytes);
    int32_t status = c.send(in->NumOfBytes, in->NumOfBytes);
    if (status != STATUS_NOERROR) return c.failed(status);
    return c.ok();
}

int32_t become_master(Call &c, void *input, void *) {
    if (!input) return c.null_argument();
    // The poll id is sent as one byte, with a count of 1.
    uint8_t poll_id = *static_cast<const uint8_t *>(input);
    c.data()[0] = poll_id;
    int32_t status = c.send(1, 1);
    if (status != STATUS_NOERROR) {
        c.com.log('E', "%s poll_id:%02X > %s %ums\n", c.text, poll_id, c.reason().text, c.elapsed);
        return status;
    }
    c.com.log('I', "%s poll_id:%02X > ok %ums\n", c.text, poll_id, c.elapsed);
    return STATUS_NOERROR;
}

// GET_DEVICE_INFO and GET_PROTOCOL_INFO: the answer's records go back into the input list.
int32_t param_info(Call &c, void *input, void *) {
    auto *list = static_cast<SPARAM_LIST *>(input);
    // Unlike pack_config, a zero count or a null pointer is logged as a null argument here.
    if (!list || list->NumOfParams == 0 || !list->ParamPtr) return c.null_argument();
    uint32_t n = list->NumOfParams;
    if (n > MAX_PARAM_RECORDS) return c.too_many(n, MAX_PARAM_RECORDS);
    for (uint32_t i = 0; i < n; ++i) {
        // Each record takes PARAM_RECORD bytes: Parameter, Value and Supported as u32 at +0, +4
        // and +8.
        uint8_t *r = c.data() + i * PARAM_RECORD;
        put_u32le(r, list->ParamPtr[i].Parameter);
        put_u32le(r + 4, list->ParamPtr[i].Value);
        put_u32le(r + 8, list->ParamPtr[i].Supported);
    }
    int32_t status = c.send(n, n * PARAM_RECORD);
    if (status != STATUS_NOERROR) return c.failed(status);

    // Example: with n = 5 and an answer count of 3, only the first 3 entries are rewritten; the
    // last 2 keep the caller's values.
    uint32_t k = c.answer_count() < n ? c.answer_count() : n;
    if (c.resp_len < IOCTL_HEADER + PARAM_RECORD * k)
        return c.com.set_last_error("%s: ответ обрезан (%u байт на %u параметров)", c.name,
                                    c.resp_len, k);
    ListText records;
    for (uint32_t i = 0; i < k; ++i) {
        const uint8_t *r = c.answer() + i * PARAM_RECORD;
        SPARAM &dst = list->ParamPtr[i];
        dst.Parameter = get_u32le(r);
        dst.Value = get_u32le(r + 4);
        dst.Supported = get_u32le(r + 8);
        records.add("%s%02X:%u%s", records.sep(), dst.Parameter, dst.Value,
                    dst.Supported == SUPPORTED ? "" : "(NS)");
    }
    c.com.log('I', "%s > %s %ums\n", c.text, records.c_str(), c.elapsed);
    return STATUS_NOERROR;
}

// ISO13400_DISCOVER and ISO13400_ROUTING: an optional u32 comes back.
int32_t optional_u32(Call &c, void *, void *output) {
    int32_t status = c.send(0, 0);
    if (status != STATUS_NOERROR) return c.failed(status);
    // The output is written only when it is non-null and the answer holds the u32; otherwise it
    // keeps its value and the call still succeeds.
    if (output && c.resp_len >= U32_ANSWER)
        *static_cast<uint32_t *>(output) = get_u32le(c.answer());
    return c.ok();
}

// Records of the GET_INFO ioctls, copied only when the caller's room holds them all.
int32_t get_info(Call &c, void *output, uint32_t record) {
    auto *out = static_cast<SBYTE_ARRAY *>(output);
    if (!out) return c.null_argument();
    int32_t status = c.send(0, 0);
    if (status != STATUS_NOERROR) return c.failed(status);

    uint32_t r = c.answer_count();
    // Computed in 64 bits so that a large count cannot wrap. Example: 0x10000000 records of 40
    // bytes exceed 32 bits and fail the length check.
    uint64_t need = static_cast<uint64_t>(r) * record;
    if (IOCTL_HEADER + need > c.resp_len)
        return c.com.set_last_error("%s: answer too short (%u bytes for %u records)", c.name,
                                    c.resp_len, r);
    uint32_t bytes = static_cast<uint32_t>(need);
    // A null BytePtr is refused even when 0 bytes are needed. NumOfBytes reports the size needed,
    // so the caller can retry with that room.
    if (!out->BytePtr || out->NumOfBytes < bytes) {
        out->NumOfBytes = bytes;
        c.com.set_last_err(ERR_BUFFER_TOO_SMALL);
        c.com.log('E', "%s > %s (need %u bytes) %ums\n", c.text, c.reason().text, bytes, c.elapsed);
        return ERR_BUFFER_TOO_SMALL;
    }
    if (bytes) memcpy(out->BytePtr, c.answer(), bytes);
    out->NumOfBytes = bytes;
    c.com.log('I', "%s > count:%u %ums\n", c.text, r, c.elapsed);
    return STATUS_NOERROR;
}

int32_t iso13400_info(Call &c, void *, void *output) {
    return get_info(c, output, ISO13400_RECORD);
}
int32_t hsfz_info(Call &c, void *, void *output) {
    return get_info(c, output, HSFZ_RECORD);
}

using Handler = int32_t (*)(Call &c, void *input, void *output);

struct IoctlEntry {
    uint32_t id;
    Handler handler;
    uint32_t wait_ms;
    FailLine fail_line;
};

// find_ioctl scans this table in order, and the first entry with a matching id wins.
constexpr IoctlEntry kIoctls[] = {
    {GET_CONFIG, get_config, WAIT_DEFAULT, FailLine::COMMON},
    {SET_CONFIG, set_config, WAIT_DEFAULT, FailLine::COMMON},
    {READ_VBATT, read_vbatt, WAIT_DEFAULT, FailLine::COMMON},
    {FIVE_BAUD_INIT, five_baud_init, WAIT_LONG_MS, FailLine::COMMON},
    {FAST_INIT, fast_init, WAIT_INIT_MS, FailLine::SHORT},
    {CLEAR_TX_BUFFER, header_only, WAIT_DEFAULT, FailLine::SHORT},
    {CLEAR_RX_BUFFER, clear_rx_buffer, WAIT_DEFAULT, FailLine::SHORT},
    {CLEAR_PERIODIC_MSGS, header_only, WAIT_DEFAULT, FailLine::SHORT},
    {CLEAR_MSG_FILTERS, header_only, WAIT_DEFAULT, FailLine::SHORT},
    {CLEAR_FUNCT_MSG_LOOKUP_TABLE, header_only, WAIT_DEFAULT, FailLine::SHORT},
    {SW_CAN_HS, header_only, WAIT_DEFAULT, FailLine::SHORT},
    {SW_CAN_NS, header_only, WAIT_DEFAULT, FailLine::SHORT},
    {SET_POLL_RESPONSE, byte_array, WAIT_LONG_MS, FailLine::SHORT},
    {BECOME_MASTER, become_master, WAIT_LONG_MS, FailLine::COMMON},
    {PROTECT_J1939_ADDR, byte_array, WAIT_LONG_MS, FailLine::SHORT},
    {REQUEST_CONNECTION, byte_array, WAIT_LONG_MS, FailLine::SHORT},
    {TEARDOWN_CONNECTION, byte_array, WAIT_LONG_MS, FailLine::SHORT},
    {GET_DEVICE_INFO, param_info, WAIT_DEFAULT, FailLine::COMMON},
    {GET_PROTOCOL_INFO, param_info, WAIT_DEFAULT, FailLine::COMMON},
    {READ_J1962PIN_VOLTAGE, read_pin_voltage, WAIT_DEFAULT, FailLine::COMMON},
    {ISO13400_DISCOVER, optional_u32, WAIT_LONG_MS, FailLine::COMMON},
    {ISO13400_GET_INFO, iso13400_info, WAIT_DEFAULT, FailLine::COMMON},
    {ISO13400_TCP, header_only, WAIT_TCP_MS, FailLine::COMMON},
    {ISO13400_ROUTING, optional_u32, WAIT_LONG_MS, FailLine::COMMON},
    {HSFZ_DISCOVER, header_only, WAIT_TCP_MS, FailLine::COMMON},
    {HSFZ_GET_INFO, hsfz_info, WAIT_DEFAULT, FailLine::COMMON},
    {HSFZ_TCP, header_only, WAIT_TCP_MS, FailLine::COMMON},
};

const IoctlEntry *find_ioctl(uint32_t id) {
    for (const IoctlEntry &e : kIoctls)
        if (e.id == id) return &e;
    return nullptr;
}

} // namespace

int32_t J2534_com::ioctl(uint32_t channel, uint32_t ioctl_id, void *input, void *output) {
    const IoctlEntry *entry = find_ioctl(ioctl_id);
    // An unknown id is refused without sending any command, and the log shows it in hex.
    if (!entry) {
        set_last_err(ERR_INVALID_IOCTL_VALUE);
        log('E', "ioctl %04X > %s\n", ioctl_id, reason().text);
        return ERR_INVALID_IOCTL_VALUE;
    }
    // The entry's own wait is used, or the link's time-out for WAIT_DEFAULT entries.
    Call call(*this, channel, ioctl_id,
              entry->wait_ms == WAIT_DEFAULT ? timeout_ms : entry->wait_ms, entry->fail_line);
    return entry->handler(call, input, output);
}
