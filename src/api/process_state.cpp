/*
 * Keeps two process-wide texts, each behind its own mutex: the last error set by failing calls and
 * the log folder found once from the configuration directory. Writers build their text first and
 * take the lock only for the copy, and readers copy out under the same lock, so no caller sees a
 * half-written text.
 */
#include "api/process_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <j2534vk/j2534vk.h>

#include "common/copy_cut.h"
#include "config/j2534_config.h"
#include "log/j2534_log.h"
#include "platform/config_dir.h"

namespace {

// Tag written on each last-error line this file logs.
constexpr const char *TAG = "pt_dll";

// Guarded so a reader never copies a half-written text.
std::mutex s_last_error_mutex;
// Starts empty, so a read before any failure yields "".
char g_last_error[GLOBAL_ERROR_SIZE] = "";

std::mutex s_log_folder_mutex;
char g_log_folder[1024] = "";

} // namespace

// Formats into a local buffer before locking, so a slow format never holds readers up; text longer
// than 1023 characters is cut by vsnprintf.
int32_t set_last_error_global(const char *fmt, ...) {
    char text[GLOBAL_ERROR_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    {
        std::lock_guard<std::mutex> lock(s_last_error_mutex);
        memcpy(g_last_error, text, sizeof text);
    }
    // Logged after the lock is released, so the log call never runs under the error mutex.
    log_line(0, 'E', TAG, "%s\n", text);
    return ERR_FAILED;
}

void copy_last_error_global(char *buffer, size_t size) {
    if (!buffer || !size) return;
    std::lock_guard<std::mutex> lock(s_last_error_mutex);
    copy_cut(buffer, size, g_last_error);
}

bool log_folder_in(const char *dir, char *buffer, size_t size) {
    // For example dir "/cfg" with separator '/' gives "/cfg/vklogs"; a negative n or one of at
    // least size means the text was cut or formatting failed.
    int n = snprintf(buffer, size, "%s%cvklogs", dir, config_path_sep);
    return n >= 0 && static_cast<size_t>(n) < size;
}

void init_log_folder() {
    std::lock_guard<std::mutex> lock(s_log_folder_mutex);
    // Once a folder is stored, later calls return at once; while the configuration directory is
    // null it stays "" and the next call tries again.
    if (g_log_folder[0]) return;
    if (const char *dir = j2534_config_get_dir())
        log_folder_in(dir, g_log_folder, sizeof g_log_folder);
}

void get_log_folder(char *buffer, size_t size) {
    if (!buffer || !size) return;
    std::lock_guard<std::mutex> lock(s_log_folder_mutex);
    copy_cut(buffer, size, g_log_folder);
}
