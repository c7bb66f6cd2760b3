/*
 * Both clocks read CLOCK_MONOTONIC and cut it to 32 bits, so milliseconds wrap about every 49.7
 * days and microseconds about every 71.6 minutes.
 */
#include "platform/tick.h"

#include <ctime>

namespace {

uint64_t monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace

uint32_t GetTickCount() {
    return static_cast<uint32_t>(monotonic_us() / 1000u);
}

uint32_t steady_now_us() {
    return static_cast<uint32_t>(monotonic_us());
}
