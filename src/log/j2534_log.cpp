#include "log/j2534_log.h"

#include "api/version.h"
#include "common/number_text.h"
#include "config/config_dir.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fs.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

std::atomic<int> g_log_level{3};

namespace {

// Guards g_log_files and the streams in it: every write to a log file and
// every close happens under it, so no line reaches a closed stream.
std::mutex g_log_files_mutex;
FILE *g_log_files[LOG_SLOTS] = {};
char s_log_paths[LOG_SLOTS][1100] = {};
std::atomic<uint64_t> last_log_time[LOG_SLOTS];

std::mutex s_log_header_mutex;
std::mutex g_log_mutex;

constexpr const char *COLOR_RESET = "\33[0m";
constexpr int64_t CLEANUP_AGE_S = 2592000; // 30 days

const char *level_color(char level) {
    switch (level) {
    case 'E':
        return "\33[31m";
    case 'W':
        return "\33[33m";
    case 'I':
        return "\33[32m";
    case 'V':
        return "\33[90m";
    default:
        return "\33[0m";
    }
}

int level_threshold(char level) {
    switch (level) {
    case 'E':
        return -1;
    case 'W':
        return 1;
    case 'I':
        return 2;
    case 'D':
        return 3;
    default:
        return 4;
    }
}

// Stream of the slot; caller holds g_log_files_mutex.
FILE *slot_stream_locked(int slot) {
    if (slot >= 0 && slot < LOG_SLOTS && g_log_files[slot]) return g_log_files[slot];
    return stdout;
}

// Writes one finished line (without colour) as a single write and flush.
void write_line(int slot, const char *color, const char *text, size_t len) {
    std::lock_guard<std::mutex> lock(g_log_files_mutex);
    FILE *out = slot_stream_locked(slot);
    bool file = out != stdout;
    // Log files are regular files (fs_fopen), so only standard output is coloured.
    if (color && !file && stream_is_terminal(out)) {
        // Colour wraps the line; the reset goes right before the newline.
        size_t body = (len && text[len - 1] == '\n') ? len - 1 : len;
        fprintf(out, "%s%.*s%s%s", color, static_cast<int>(body), text, COLOR_RESET,
                body < len ? "\n" : "");
    } else {
        fwrite(text, 1, len, out);
    }
    fflush(out);
}

} // namespace

bool log_enabled(char level) {
    return g_log_level.load(std::memory_order_relaxed) >= level_threshold(level);
}

void log_timestamp(char *buf, size_t size, int slot) {
    if (!buf || size == 0) return;
    unsigned diff = 0;
    if (slot >= 0 && slot < LOG_SLOTS) {
        uint64_t now = log_clock_ms();
        uint64_t prev = last_log_time[slot].exchange(now);
        // A writer that read the clock just before another one may swap in the
        // older time; show 0 rather than a wrapped difference.
        if (prev != 0 && now > prev) diff = static_cast<unsigned>(now - prev);
    }
    char text[16];
    size_t n = put_dec(text, diff, diff < 1000 ? 3 : 0);
    if (n >= size) n = size - 1;
    memcpy(buf, text, n);
    buf[n] = '\0';
}

struct LogLine::Buffer {
    std::vector<char> text;
    size_t len = 0;
    bool busy = false;
};

namespace {
thread_local LogLine::Buffer t_line;
} // namespace

LogLine::LogLine(int slot, char level, const char *tag)
    : slot_(slot), level_(level), enabled_(level == 'E' || log_enabled(level)) {
    if (!enabled_) return;
    if (t_line.busy) {
        own_ = new Buffer;
        buf_ = own_;
    } else {
        buf_ = &t_line;
    }
    buf_->busy = true;
    buf_->len = 0;
    char ts[16];
    log_timestamp(ts, sizeof ts, slot);
    size_t ts_len = strlen(ts);
    size_t tag_len = tag ? strlen(tag) : 0;
    char *p = room(ts_len + tag_len + 4);
    memcpy(p, ts, ts_len);
    p[ts_len] = ' ';
    p[ts_len + 1] = level;
    p[ts_len + 2] = ' ';
    if (tag_len) memcpy(p + ts_len + 3, tag, tag_len);
    p[ts_len + 3 + tag_len] = ' ';
    commit(ts_len + tag_len + 4);
}

LogLine::~LogLine() {
    if (buf_) buf_->busy = false;
    delete own_;
}

char *LogLine::room(size_t n) {
    if (buf_->text.size() < buf_->len + n + 1) buf_->text.resize(buf_->len + n + 1);
    return buf_->text.data() + buf_->len;
}

void LogLine::commit(size_t n) {
    buf_->len += n;
    buf_->text[buf_->len] = '\0';
}

void LogLine::vadd(const char *fmt, va_list ap) {
    if (!enabled_) return;
    va_list again;
    va_copy(again, ap);
    size_t avail = buf_->text.size() > buf_->len ? buf_->text.size() - buf_->len : 0;
    int n = vsnprintf(buf_->text.data() + buf_->len, avail, fmt, ap);
    if (n > 0 && static_cast<size_t>(n) >= avail)
        n = vsnprintf(room(static_cast<size_t>(n)), static_cast<size_t>(n) + 1, fmt, again);
    va_end(again);
    if (n > 0) commit(static_cast<size_t>(n));
}

void LogLine::append(const char *text, size_t len) {
    if (!enabled_) return;
    memcpy(room(len), text, len);
    commit(len);
}

void LogLine::add(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vadd(fmt, ap);
    va_end(ap);
}

void LogLine::write() {
    if (enabled_) write_line(slot_, level_color(level_), buf_->text.data(), buf_->len);
}

void vlog_line(int slot, char level, const char *tag, const char *fmt, va_list ap) {
    LogLine line(slot, level, tag);
    if (!line.enabled()) return;
    line.vadd(fmt, ap);
    line.write();
}

void log_line(int slot, char level, const char *tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog_line(slot, level, tag, fmt, ap);
    va_end(ap);
}

void log_host_comment(int slot, const char *text) {
    if (!text) return;
    std::lock_guard<std::mutex> lock(g_log_mutex);
    char ts[16];
    log_timestamp(ts, sizeof ts, slot);
    std::string line = std::string(ts) + " # " + text + "\n";
    write_line(slot, nullptr, line.data(), line.size());
}

FILE *log_dev_output(int slot) {
    std::lock_guard<std::mutex> lock(g_log_files_mutex);
    return slot_stream_locked(slot);
}

FILE *log_dev_open(int slot, const char *folder) {
    if (slot < 0 || slot >= LOG_SLOTS || !folder || !*folder) return nullptr;
    if (g_log_level.load(std::memory_order_relaxed) < 0) return nullptr;
    fs_make_dir(folder); // one level; an existing folder is fine

    struct tm tm;
    if (!local_time(time(nullptr), &tm)) return nullptr;
    char path[sizeof s_log_paths[0]];
    int n = snprintf(path, sizeof path, "%s%cid%u_%04d%02d%02d_%02d%02d%02d.mlog", folder,
                     config_path_sep, static_cast<unsigned>(slot), tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
    // Append: a device opened again within the same second gets the same name, and
    // truncating would lose the previous session's log. Opened under the lock so no
    // line goes through the old stream once the new one replaces it.
    std::lock_guard<std::mutex> lock(g_log_files_mutex);
    FILE *f = fs_fopen(path, "a");
    if (!f) return nullptr;
    // Every line is one write and a flush anyway: unbuffered, a line goes out in one system
    // call without a copy, and an open device keeps no stream buffer.
    setvbuf(f, nullptr, _IONBF, 0);
    if (g_log_files[slot]) fclose(g_log_files[slot]);
    g_log_files[slot] = f;
    snprintf(s_log_paths[slot], sizeof s_log_paths[slot], "%s", path);
    return f;
}

void log_dev_close(int slot) {
    if (slot < 0 || slot >= LOG_SLOTS) return;
    std::lock_guard<std::mutex> lock(g_log_files_mutex);
    if (g_log_files[slot]) fclose(g_log_files[slot]);
    g_log_files[slot] = nullptr;
    s_log_paths[slot][0] = 0;
}

void log_dev_path(int slot, char *buf, size_t size) {
    if (!buf || size == 0) return;
    buf[0] = 0;
    if (slot < 0 || slot >= LOG_SLOTS) return;
    std::lock_guard<std::mutex> lock(g_log_files_mutex);
    snprintf(buf, size, "%s", s_log_paths[slot]);
}

void log_session_start(int slot) {
    if (slot < 0 || slot >= LOG_SLOTS) return;
    last_log_time[slot].store(log_clock_ms());
    if (g_log_level.load(std::memory_order_relaxed) < 0) return;
    std::lock_guard<std::mutex> header_lock(s_log_header_mutex);
    struct tm tm;
    if (!local_time(time(nullptr), &tm)) return;
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    char line[128];
    int n = snprintf(line, sizeof line, "# v2 %s dll:%s api:%s\n", date, dll_ver, api_ver);
    write_line(slot, nullptr, line, static_cast<size_t>(n));
}

void log_session_end(int slot) {
    if (slot < 0 || slot >= LOG_SLOTS) return;
    last_log_time[slot].store(0);
}

void log_cleanup_old_files(const char *folder) {
    if (!folder || !*folder) return;
    std::vector<std::string> names;
    if (!fs_list_dir(folder, &names)) return;
    int64_t now = static_cast<int64_t>(time(nullptr));
    for (const std::string &name : names) {
        size_t n = name.size();
        if (n < 5 || name.compare(n - 5, 5, ".mlog") != 0) continue;
        std::string path = std::string(folder) + "/" + name;
        // Regular files only: a link is neither followed nor removed.
        fs_info info;
        if (!fs_lstat(path.c_str(), &info) || info.kind != fs_kind::regular) continue;
        if (now - info.mtime > CLEANUP_AGE_S) remove(path.c_str());
    }
}
