/*
 * Wall-clock milliseconds since the epoch from gettimeofday, and a reentrant local-time conversion
 * that fails on a null output.
 */
#include "platform/clock.h"

#include <sys/time.h>

uint64_t log_clock_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

bool local_time(time_t t, struct tm *out) {
    return out && localtime_r(&t, out) != nullptr;
}
