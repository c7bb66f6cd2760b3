// Numbers written as text without the general formatting machinery, for the hot log lines.
#pragma once

#include <cstddef>
#include <cstdint>

// Decimal digits of v, padded on the left with `pad` to width characters ("%3u", "%03u").
// Returns the count written; nothing is terminated.
inline size_t put_dec(char *dst, uint32_t v, size_t width = 0, char pad = ' ') {
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    size_t fill = width > n ? width - n : 0;
    for (size_t i = 0; i < fill; ++i)
        dst[i] = pad;
    for (size_t i = 0; i < n; ++i)
        dst[fill + i] = digits[n - 1 - i];
    return fill + n;
}

// Hexadecimal digits of v, zero-padded to width ("%X", "%08X"; "%x" when not upper).
// Returns the count written (at most 16 unless width asks for more); nothing is terminated.
inline size_t put_hex(char *dst, uint64_t v, size_t width = 0, bool upper = true) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t n = 1;
    while (n < 16 && (v >> (4 * n)) != 0)
        ++n;
    if (width > n) n = width;
    for (size_t i = 0; i < n; ++i) {
        size_t shift = 4 * (n - 1 - i);
        dst[i] = shift < 64 ? digits[(v >> shift) & 0xF] : '0';
    }
    return n;
}

// A short text built from parts without printf; parts that do not fit are cut.
template <size_t N> class HandText {
  public:
    HandText &text(const char *s) {
        while (*s && n_ + 1 < N)
            buf_[n_++] = *s++;
        buf_[n_] = '\0';
        return *this;
    }
    HandText &dec(uint32_t v) {
        if (n_ + 11 > N) return *this;
        n_ += put_dec(buf_ + n_, v);
        buf_[n_] = '\0';
        return *this;
    }
    const char *c_str() const { return buf_; }

  private:
    char buf_[N] = {};
    size_t n_ = 0;
};
