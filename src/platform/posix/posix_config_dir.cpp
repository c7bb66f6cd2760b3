// Path separator and home directory lookup for Linux and macOS.
#include "platform/posix/posix_config_dir.h"

#include "platform/config_dir.h"

#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

const char config_path_sep = '/';

bool posix_home_dir(char *buf, size_t size) {
    // put fails when snprintf's full length would not fit, so a cut path is never reported as
    // success.
    auto put = [&](const char *value) {
        int n = snprintf(buf, size, "%s", value);
        return n >= 0 && static_cast<size_t>(n) < size;
    };
    if (const char *home = getenv("HOME")) return put(home);
    // sysconf may return -1 or a small hint; the scratch buffer for getpwuid_r is never smaller
    // than 16384 bytes.
    long max = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t len = max > 16384 ? static_cast<size_t>(max) : 16384;
    char *scratch = static_cast<char *>(malloc(len));
    if (!scratch) return false;
    struct passwd pw;
    struct passwd *found = nullptr;
    // found stays null when the uid has no entry, which counts as failure just like an error code.
    bool ok = getpwuid_r(getuid(), &pw, scratch, len, &found) == 0 && found && found->pw_dir &&
              put(found->pw_dir);
    free(scratch);
    return ok;
}

bool admin_config_file(const char *name, char *buf, size_t size) {
    // False when name makes the path too long for buf.
    int n = snprintf(buf, size, "/etc/j2534vk/%s", name);
    return n >= 0 && static_cast<size_t>(n) < size;
}
