// The tick counter: monotonic milliseconds for deadlines, microseconds for log durations.
#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock, wrapping after 2^32 ms.
uint32_t GetTickCount();
// Elapsed milliseconds from start to now, correct across one wrap.
inline uint32_t GetTickDiff(uint32_t start, uint32_t now) {
    return now - start;
}
// Monotonic clock in microseconds, wrapping at 32 bits; for log durations only.
uint32_t steady_now_us();
