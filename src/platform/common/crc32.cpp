#include "platform/platform.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

// Reflected CRC-32, polynomial 0xEDB88320, sliced by 8: table k advances a byte that is k
// bytes further from the end of an 8-byte group. Built at compile time.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t k = 1; k < 8; ++k)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr CrcTables T = make_crc_tables();

// Little-endian load, whatever the host's order and alignment.
inline uint32_t load_le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t crc_update(uint32_t value, const uint8_t *p, uint32_t len) {
    for (; len >= 8; p += 8, len -= 8) {
        uint32_t lo = load_le32(p) ^ value;
        uint32_t hi = load_le32(p + 4);
        value = T[7][lo & 0xFF] ^ T[6][(lo >> 8) & 0xFF] ^ T[5][(lo >> 16) & 0xFF] ^
                T[4][lo >> 24] ^ T[3][hi & 0xFF] ^ T[2][(hi >> 8) & 0xFF] ^
                T[1][(hi >> 16) & 0xFF] ^ T[0][hi >> 24];
    }
    for (; len > 0; ++p, --len)
        value = T[0][(value ^ *p) & 0xFF] ^ (value >> 8);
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
