// Configuration base directory on macOS: ~/Library/Application Support.
#include "platform/config_dir.h"
#include "platform/posix/posix_config_dir.h"

#include <cstdio>

// Writes the home directory followed by "/Library/Application Support" into buf; false on a null
// or empty buffer, no home directory, or a path that would not fit.
bool config_base_dir(char *buf, size_t size) {
    if (!buf || size == 0) return false;
    char home[1024];
    if (!posix_home_dir(home, sizeof home)) return false;
    int n = snprintf(buf, size, "%s/Library/Application Support", home);
    return n >= 0 && static_cast<size_t>(n) < size;
}
