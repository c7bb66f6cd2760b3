// Configuration base directory on Linux: $XDG_CONFIG_HOME or ~/.config.
#include "platform/config_dir.h"
#include "platform/posix/posix_config_dir.h"

#include <cstdio>
#include <cstdlib>

// Writes $XDG_CONFIG_HOME when set and non-empty, else the home directory plus "/.config", into
// buf; false on a null or empty buffer, no home directory, or a path that would not fit.
bool config_base_dir(char *buf, size_t size) {
    if (!buf || size == 0) return false;
    const char *xdg = getenv("XDG_CONFIG_HOME");
    int n;
    if (xdg && *xdg) {
        n = snprintf(buf, size, "%s", xdg);
    } else {
        char home[1024];
        if (!posix_home_dir(home, sizeof home)) return false;
        n = snprintf(buf, size, "%s/.config", home);
    }
    return n >= 0 && static_cast<size_t>(n) < size;
}
