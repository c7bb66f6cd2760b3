// The simulated VCI's firmware update session and its configuration text. Update answers
// begin with a one-byte status; the configuration text travels without a status word.
#include <algorithm>
#include <array>

#include "sim_device.h"
#include "sim_frame.h"

namespace vcisim {

namespace {

// Update statuses: 0 ok, 1 CRC error; the rest are this device's own refusals.
constexpr uint8_t OTA_ST_OK = 0;
// Statuses 2 to 6 are this device's own refusals of an update request.
constexpr uint8_t OTA_ST_CRC = 1;
constexpr uint8_t OTA_ST_BAD_SEQUENCE = 2;
constexpr uint8_t OTA_ST_NO_SESSION = 3;
constexpr uint8_t OTA_ST_TOO_LARGE = 4;
constexpr uint8_t OTA_ST_INCOMPLETE = 5;
constexpr uint8_t OTA_ST_BAD_REQUEST = 6;

// Limits the chunk count to what the 16-bit total field of the begin answer can carry.
constexpr uint32_t MAX_CHUNKS = 0xFFFF;

std::vector<uint8_t> ota_status(uint8_t status) {
    return {status};
}

} // namespace

// Table-driven reflected CRC over p[0..n), starting from all ones and inverting the result. The
// 256-entry table is built once, on the first call, and each input byte then costs one lookup and
// one shift.
uint32_t crc32(const uint8_t *p, size_t n) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i)
        c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

std::vector<uint8_t> Device::on_ota_begin(const Request &req) {
    // A refusal has the answer's full length, its fields 0.
    auto refuse = [](uint8_t status) {
        std::vector<uint8_t> p(6, 0);
        p[0] = status;
        return p;
    };
    // The request carries exactly three little-endian 32-bit image sizes, 12 bytes in total.
    if (req.payload.size() != 12) return refuse(OTA_ST_BAD_REQUEST);
    if (state.ota_begin_status) return refuse(state.ota_begin_status);
    uint64_t bytes = 0;
    for (int i = 0; i < 3; ++i) {
        record.ota_sizes[static_cast<size_t>(i)] = get_u32le(req.payload.data() + 4 * i);
        // The sizes are summed in 64 bits, so three sizes near 4 GiB cannot overflow.
        bytes += record.ota_sizes[static_cast<size_t>(i)];
    }
    uint16_t chunk = std::max<uint16_t>(state.ota_chunk, 1);
    // Rounds up. Sizes 1000, 0 and 0 with a chunk of 256 give (1000 + 255) / 256 = 4 chunks. A
    // configured chunk of 0 is treated as 1.
    uint64_t total = (bytes + chunk - 1) / chunk;
    if (total > MAX_CHUNKS) return refuse(OTA_ST_TOO_LARGE);
    // A configured total replaces the computed one, but only after the size check has passed.
    if (state.ota_total) total = state.ota_total;
    ++record.ota_begins;
    record.ota_image.clear();
    record.ota_chunk_sizes.clear();
    ota_ = {true, static_cast<uint32_t>(total), 0};
    // The answer is status, chunk size (u16), chunk count (u16) and slot, which makes the 6 bytes
    // that refusals also use.
    std::vector<uint8_t> p = ota_status(OTA_ST_OK);
    put_u16le(p, chunk);
    put_u16le(p, static_cast<uint16_t>(total));
    p.push_back(state.ota_slot);
    return p;
}

std::vector<uint8_t> Device::on_ota_data(const Request &req) {
    std::vector<uint8_t> p;
    auto answer = [&](uint8_t status, uint16_t value) {
        p = ota_status(status);
        put_u16le(p, value);
        return p;
    };
    if (!ota_.active) return answer(OTA_ST_NO_SESSION, 0);
    if (req.payload.size() < 6) return answer(OTA_ST_BAD_REQUEST, 0);
    uint16_t seq = get_u16le(req.payload.data());
    // The payload is a u16 sequence number, the chunk data, and a CRC32 of the data. A 10-byte
    // payload gives n = 4, with the data at offsets 2 to 5 and the CRC at offsets 6 to 9.
    size_t n = req.payload.size() - 6;
    const uint8_t *bytes = req.payload.data() + 2;
    // Chunks must arrive strictly in order, starting at 0 and staying below the announced total.
    // The answer echoes the rejected sequence number.
    if (seq != ota_.next || seq >= ota_.total) return answer(OTA_ST_BAD_SEQUENCE, seq);
    if (crc32(bytes, n) != get_u32le(bytes + n)) {
        ++record.ota_crc_mismatches;
        return answer(OTA_ST_CRC, seq);
    }
    // An injected CRC error uses up one from the configured count. It answers exactly like a real
    // mismatch but is not counted as one.
    if (state.ota_crc_errors) {
        --state.ota_crc_errors;
        return answer(OTA_ST_CRC, seq);
    }
    // Only accepted chunks are stored and advance next, so a rejected chunk may be resent with the
    // same sequence number.
    record.ota_image.insert(record.ota_image.end(), bytes, bytes + n);
    record.ota_chunk_sizes.push_back(static_cast<uint16_t>(n));
    ++ota_.next;
    return answer(OTA_ST_OK, seq);
}

std::vector<uint8_t> Device::on_ota_end(const Request &) {
    if (!ota_.active) return ota_status(OTA_ST_NO_SESSION);
    // An early end leaves the session active, so the host can still send the missing chunks.
    if (ota_.next != ota_.total) return ota_status(OTA_ST_INCOMPLETE);
    ota_.active = false;
    ++record.ota_ends;
    // When the state asks for it, the session closes the link instead of sending this answer.
    drop_ = state.ota_drop_at_end;
    return ota_status(OTA_ST_OK);
}

std::vector<uint8_t> Device::on_ota_abort(const Request &) {
    // Every abort is counted, including one made without an active session.
    ++record.ota_aborts;
    uint8_t status = ota_.active ? OTA_ST_OK : OTA_ST_NO_SESSION;
    ota_.active = false;
    return ota_status(status);
}

std::vector<uint8_t> Device::on_config_read(const Request &) {
    const std::string &t = state.config_text;
    // The text is sent without a status byte and cut to the largest response payload.
    return std::vector<uint8_t>(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                           t.size(), MAX_RESPONSE_PAYLOAD)));
}

std::vector<uint8_t> Device::on_config_write(const Request &req) {
    // Replaces the whole text; an empty payload leaves it empty.
    state.config_text.assign(req.payload.begin(), req.payload.end());
    return status_payload(ST_OK);
}

std::vector<uint8_t> Device::on_restart(const Request &req) {
    // A configuration reset and a reboot share the same teardown. Only the reset restores the
    // factory text.
    if (req.cmd == CMD_CONFIG_RESET) {
        state.config_text = state.factory_config;
        ++record.config_resets;
    } else {
        ++record.reboots;
    }
    // Ends any update session, closes the device and forgets every host's open channels.
    ota_.active = false;
    state.opened = false;
    open_hosts_.clear();
    vehicle.reset();
    // When set, the session drops the connection instead of answering.
    drop_ = state.drop_on_restart;
    return status_payload(ST_OK);
}

std::vector<uint8_t> Device::on_start_boot(const Request &) {
    ++record.start_boots;
    return status_payload(ST_OK);
}

} // namespace vcisim
