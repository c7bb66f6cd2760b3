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

// Copies all of src, or leaves dst empty when src is NULL or does not fit: for paths, where a
// cut one would name another file.
inline void copy_whole_or_empty(char *dst, size_t size, const char *src) {
    size_t n = src ? strlen(src) : 0;
    if (n >= size) n = 0;
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}
