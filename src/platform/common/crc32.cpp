#include "platform/crc32.h"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define CRC_CLMUL 1
#endif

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

CRC_NO_COVERAGE uint32_t crc_tables(uint32_t value, const uint8_t *p, uint32_t len) {
    for (; len >= 16; p += 16, len -= 16)
        value = word(15, load_le32(p) ^ value) ^ word(11, load_le32(p + 4)) ^
                word(7, load_le32(p + 8)) ^ word(3, load_le32(p + 12));
    for (; len > 0; ++p, --len)
        value = row(0, value ^ *p) ^ (value >> 8);
    return value;
}

#ifdef CRC_CLMUL
bool has_clmul() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL) != 0;
}

const bool CLMUL = has_clmul();

// One 128-bit lane moved `k`'s distance on and added to the next 16 bytes: x^(d+32) and
// x^(d-32) mod P in the high and low halves of k, reflected.
__attribute__((target("pclmul"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// 64 bytes or more: four lanes folded by carry-less multiplication down to one, whose 16
// bytes the tables finish; the bytes past the last whole 16 are left to the caller.
__attribute__((target("pclmul"))) CRC_NO_COVERAGE uint32_t crc_clmul(uint32_t value,
                                                                     const uint8_t *&p,
                                                                     uint32_t &len) {
    const __m128i by64 = _mm_set_epi64x(0x1C6E41596, 0x154442BD4);
    const __m128i by16 = _mm_set_epi64x(0x0CCAA009E, 0x1751997D0);
    auto load = [](const uint8_t *q) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
    };
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(value)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    for (p += 64, len -= 64; len >= 64; p += 64, len -= 64) {
        x0 = fold(x0, by64, load(p));
        x1 = fold(x1, by64, load(p + 16));
        x2 = fold(x2, by64, load(p + 32));
        x3 = fold(x3, by64, load(p + 48));
    }
    x0 = fold(fold(fold(x0, by16, x1), by16, x2), by16, x3);
    for (; len >= 16; p += 16, len -= 16)
        x0 = fold(x0, by16, load(p));
    alignas(16) uint8_t lane[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(lane), x0);
    return crc_tables(0, lane, 16);
}
#endif

CRC_NO_COVERAGE uint32_t crc_update(uint32_t value, const uint8_t *p, uint32_t len) {
#ifdef CRC_CLMUL
    if (CLMUL && len >= 64) value = crc_clmul(value, p, len);
#endif
    return crc_tables(value, p, len);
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
