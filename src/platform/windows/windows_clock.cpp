/*
 * Windows clock helpers: a non-wrapping millisecond tick and a local-time conversion.
 */
#include "platform/clock.h"

#include <windows.h>

uint64_t log_clock_ms() {
    return GetTickCount64();
}

bool local_time(time_t t, struct tm *out) {
    return out && localtime_s(out, &t) == 0;
}
