#include "api/crash_report.h"

#include "common/version.h"
#include "config/j2534_config.h"
#include "log/j2534_log.h"
#include "platform/config_dir.h"
#include "platform/crash.h"
#include "platform/fs.h"

#include <cstdio>

void crash_handler_init() {
    char dir[1024];
    char folder[1024] = "";
    if (j2534_config_dir_now(dir, sizeof dir)) {
        int n = snprintf(folder, sizeof folder, "%s%cvklogs", dir, config_path_sep);
        fs_info info;
        if (n < 0 || static_cast<size_t>(n) >= sizeof folder)
            folder[0] = '\0';
        else if (!fs_stat(folder, &info))
            fs_make_dir(folder);
    }
    crash_handlers_install(folder, dll_ver, log_write_pending);
}

void crash_handler_fini() {
    crash_handlers_remove();
}
