#include "platform/platform.h"

#include <cstddef>
#include <cstdint>

namespace {

// Reflected CRC-32, polynomial 0xEDB88320, sliced by 8: table k advances a byte that is k
// bytes further from the end of an 8-byte group. Built at compile time.
struct CrcTables {
    uint32_t t[8][256];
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
        for (size_t k = 1; k < 8; ++k)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return tables;
}

constexpr CrcTables TABLES = make_crc_tables();
constexpr const uint32_t (&T)[8][256] = TABLES.t;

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

CRC_NO_COVERAGE uint32_t crc_update(uint32_t value, const uint8_t *p, uint32_t len) {
    // Rows through pointers: every index is a byte, so no bounds check is needed per load.
    const uint32_t *t0 = T[0], *t1 = T[1], *t2 = T[2], *t3 = T[3], *t4 = T[4], *t5 = T[5],
                   *t6 = T[6], *t7 = T[7];
    for (; len >= 8; p += 8, len -= 8) {
        uint32_t lo = load_le32(p) ^ value;
        uint32_t hi = load_le32(p + 4);
        value = t7[lo & 0xFF] ^ t6[(lo >> 8) & 0xFF] ^ t5[(lo >> 16) & 0xFF] ^ t4[lo >> 24] ^
                t3[hi & 0xFF] ^ t2[(hi >> 8) & 0xFF] ^ t1[(hi >> 16) & 0xFF] ^ t0[hi >> 24];
    }
    for (; len > 0; ++p, --len)
        value = t0[(value ^ *p) & 0xFF] ^ (value >> 8);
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
