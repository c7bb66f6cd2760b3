// Clocks for log lines and file names.
#pragma once

#include <cstdint>
#include <ctime>

// Milliseconds for log time stamps: the wall clock on POSIX, the tick count
// since start on Windows.
uint64_t log_clock_ms();

// Local broken-down time of t; false when it cannot be converted.
bool local_time(time_t t, struct tm *out);
