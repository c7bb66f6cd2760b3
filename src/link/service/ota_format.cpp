/*
 * Reads the little-endian fields of the update file header and of the update command answers. Each
 * reader checks its minimum length before touching any byte, and ota_file_problem chains the
 * header checks into a refusal text.
 */
#include "link/service/ota_format.h"

namespace {

uint32_t u32le(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t u16le(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

} // namespace

bool ota_header_read(const uint8_t *bytes, size_t len, ota_header_t *out) {
    if (len < OTA_HEADER_SIZE) return false;
    out->devs = u32le(bytes);
    out->ota0 = u32le(bytes + 4);
    out->ota1 = u32le(bytes + 8);
    return true;
}

bool ota_header_fits(const ota_header_t &h, uint64_t file_size) {
    // Example: devs 0xFFFFFFFF, ota0 1, ota1 0 sum to 4294967308 here, which no smaller file
    // passes; in 32 bits the sum would wrap to 12.
    uint64_t need = uint64_t{h.devs} + h.ota0 + h.ota1 + OTA_HEADER_SIZE;
    return need <= file_size;
}

const char *ota_file_problem(const uint8_t *head, size_t head_len, uint64_t file_size) {
    // file_size is checked before head_len, so a short file is named as such whatever head holds.
    if (file_size < OTA_HEADER_SIZE) return "file too small: under 12 bytes";
    ota_header_t h;
    if (!ota_header_read(head, head_len, &h)) return "cannot read header";
    if (!ota_header_fits(h, file_size)) return "header sizes exceed file size";
    return nullptr;
}

bool ota_parse_begin(const uint8_t *answer, uint32_t len, ota_begin_response_t *out) {
    // Begin answer layout: status, chunk as u16 at 1, total as u16 at 3, slot at 5.
    if (len < 6) return false;
    out->status = answer[0];
    out->chunk = u16le(answer + 1);
    out->total = u16le(answer + 3);
    out->slot = answer[5];
    return true;
}

bool ota_parse_data(const uint8_t *answer, uint32_t len, ota_data_response_t *out) {
    if (len < 3) return false;
    out->status = answer[0];
    out->value = u16le(answer + 1);
    return true;
}

bool ota_parse_status(const uint8_t *answer, uint32_t len, uint8_t *status) {
    if (len < 1) return false;
    *status = answer[0];
    return true;
}
