// Log files and log lines.
#pragma once

#include "common/printf_check.h"
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

constexpr int LOG_SLOTS = 16;

// -1 (files off) to 4 (verbose); 3 by default.
extern std::atomic<int> g_log_level;

// Writes "<timestamp> <level> <tag> <message>" to the slot's destination as one
// write followed by a flush. `fmt` is the message part only (it ends in "\n").
// Errors ('E') are always written; 'W' from level 1, 'I' from 2, 'D' from 3, 'V' at 4.
void log_line(int slot, char level, const char *tag, const char *fmt, ...) PRINTF_CHECK(4, 5);

void vlog_line(int slot, char level, const char *tag, const char *fmt, va_list ap)
    PRINTF_CHECK(4, 0);

// True when a line of this level would be written; lets callers skip costly formatting.
bool log_enabled(char level);

// A line built in parts, then written like log_line (one write and a flush):
//   LogLine line(slot, 'I', tag);
//   if (line.enabled()) { line.add("rd %u", n); ...; line.add("\n"); line.write(); }
// The parts go into a buffer of the calling thread that keeps its size, so once a thread has
// written its longest line, building lines allocates nothing.
class LogLine {
  public:
    LogLine(int slot, char level, const char *tag);
    ~LogLine();
    LogLine(const LogLine &) = delete;
    LogLine &operator=(const LogLine &) = delete;

    bool enabled() const { return enabled_; }
    void add(const char *fmt, ...) PRINTF_CHECK(2, 3);
    void vadd(const char *fmt, va_list ap) PRINTF_CHECK(2, 0);
    void append(const char *text, size_t len);
    // Room for at least n more characters and a terminator; commit() what was put there.
    char *room(size_t n);
    void commit(size_t n);
    void write();

    struct Buffer; // where a line is built

  private:
    Buffer *buf_ = nullptr;
    Buffer *own_ = nullptr; // a line built while this thread's buffer is taken
    int slot_;
    char level_;
    bool enabled_;
};

FILE *log_dev_output(int slot);
void log_timestamp(char *buf, size_t size, int slot);
FILE *log_dev_open(int slot, const char *folder);
void log_dev_close(int slot);
void log_session_start(int slot);
void log_session_end(int slot);
void log_cleanup_old_files(const char *folder);

// Host comment line "%s # %s\n" (LogMsg).
void log_host_comment(int slot, const char *text);

// Path of the slot's open log file, "" when none (for hosts and tools that show it).
void log_dev_path(int slot, char *buf, size_t size);
