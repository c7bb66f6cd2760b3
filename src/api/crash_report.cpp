/*
 * Installs the process crash handlers with a crash folder, the library version and the pending-log
 * flush. The folder is the log folder under the configuration directory, made when it is missing,
 * or empty when either lookup fails.
 */
#include "api/crash_report.h"

#include "api/process_state.h"
#include "common/version.h"
#include "config/j2534_config.h"
#include "log/j2534_log.h"
#include "platform/crash.h"
#include "platform/fs.h"

void crash_handler_init() {
    char dir[1024];
    char folder[1024] = "";
    if (j2534_config_dir_now(dir, sizeof dir)) {
        fs_info info;
        if (!log_folder_in(dir, folder, sizeof folder))
            folder[0] = '\0';
        else if (!fs_stat(folder, &info))
            fs_make_dir(folder);
    }
    crash_handlers_install(folder, dll_ver, log_flush_all_pending);
}

void crash_handler_fini() {
    crash_handlers_remove();
}
