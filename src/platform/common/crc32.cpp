#include "platform/crc32.h"

#include <cstddef>
#include <cstdint>

namespace {

// Reflected CRC-32, polynomial 0xEDB88320, sliced by 16: row k advances a byte that is k
// bytes further from the end of a 16-byte group. Built at compile time.
constexpr int ROWS = 16;

struct CrcTables {
    uint32_t t[ROWS][256];
};

constexpr CrcTables make_crc_tables() {
    CrcTables tables{};
    auto &t = tables.t;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t k = 1; k < ROWS; ++k)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return tables;
}

constexpr CrcTables TABLES = make_crc_tables();

// A hot loop with nothing to find: fuzzing builds leave it out of their coverage feedback.
#if defined(__clang__)
#define CRC_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define CRC_NO_COVERAGE
#endif

// Little-endian load, whatever the host's order and alignment.
CRC_NO_COVERAGE inline uint32_t load_le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Row k of the tables, entry b: every index is a byte, so no bounds check is needed per load.
CRC_NO_COVERAGE inline uint32_t row(int k, uint32_t b) {
    return (&TABLES.t[0][0])[k * 256 + static_cast<int>(b & 0xFF)];
}

// Row k0 for the lowest byte of w, row k0 - 3 for its highest.
CRC_NO_COVERAGE inline uint32_t word(int k0, uint32_t w) {
    return row(k0, w) ^ row(k0 - 1, w >> 8) ^ row(k0 - 2, w >> 16) ^ row(k0 - 3, w >> 24);
}

CRC_NO_COVERAGE uint32_t crc_update(uint32_t value, const uint8_t *p, uint32_t len) {
    for (; len >= 16; p += 16, len -= 16)
        value = word(15, load_le32(p) ^ value) ^ word(11, load_le32(p + 4)) ^
                word(7, load_le32(p + 8)) ^ word(3, load_le32(p + 12));
    for (; len > 0; ++p, --len)
        value = row(0, value ^ *p) ^ (value >> 8);
    return value;
}

} // namespace

uint32_t CRC32_CalcCRCBlock(const uint8_t *data, uint32_t len) {
    return ~crc_update(0xFFFFFFFFu, data, len);
}

uint32_t CRC32_CalcCRCBlockWithPos(const uint8_t *data, uint32_t len, const uint8_t *field) {
    // The four bytes at `field` are left out when they lie inside the block.
    uintptr_t at = reinterpret_cast<uintptr_t>(field), from = reinterpret_cast<uintptr_t>(data);
    if (at < from || at - from >= len) return CRC32_CalcCRCBlock(data, len);
    uint32_t before = static_cast<uint32_t>(at - from);
    uint32_t value = crc_update(0xFFFFFFFFu, data, before);
    if (len - before > 4) value = crc_update(value, field + 4, len - before - 4);
    return ~value;
}
