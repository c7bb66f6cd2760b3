// Fuzz targets keep the library's log lines out of the way: the level is set once, and
// standard output, where lines go while no log file is open, is thrown away.
#pragma once

#include <cstdio>

#include "log/j2534_log.h"

inline void fuzz_quiet_logs(int level = -1) {
    static const bool quiet = [level] {
        g_log_level = level;
        return freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
}
