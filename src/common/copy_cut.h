// Bounded copies of texts into fixed buffers.
#pragma once

#include <cstddef>
#include <cstring>

// Copies at most size-1 characters of src and terminates dst; cutting is intended.
inline void copy_cut(char *dst, size_t size, const char *src) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}
