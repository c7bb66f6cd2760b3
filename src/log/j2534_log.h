// Log files and log lines.
#pragma once

#include "common/printf_check.h"
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int LOG_SLOTS = 16;

// -1 (files off) to 4 (verbose); 3 by default.
extern std::atomic<int> g_log_level;

// Writes "<timestamp> <level> <tag> <message>" to the slot's destination. `fmt` is the message
// part only (it ends in "\n"). Errors ('E') are always written; 'W' from level 1, 'I' from 2,
// 'D' from 3, 'V' at 4.
//
// Inside a call (LogCall) the lines for a slot's log file are gathered per thread and written
// with one write before the library waits on a peer or calls back into the host
// (log_write_pending), when the call returns, when the buffer fills or when the thread turns to
// another slot; an E line goes out at once with the lines gathered before it. Outside a call
// each line is written at once. Identical lines in a row in a log file (all but the time stamp)
// are written once, then "last line repeated N times" with the sum of their time stamps. A log
// file takes no more lines at log_max_mb but E lines, which go on up to 1 MiB past it; one W
// line says so at each.
void log_line(int slot, char level, const char *tag, const char *fmt, ...) PRINTF_CHECK(4, 5);

void vlog_line(int slot, char level, const char *tag, const char *fmt, va_list ap)
    PRINTF_CHECK(4, 0);

// True when a line of this level would be written; lets callers skip costly formatting.
bool log_enabled(char level);

// A line built in parts, then written like log_line:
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
    // Text and decimal numbers written by hand, for the lines of the message path.
    void text(const char *s);
    void dec(uint32_t v);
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
    size_t stamp_len_ = 0; // the time stamp's characters at the start of the line
    uint64_t now_ms_ = 0;
};

// One call of the library on this thread: the lines it gathered are written when the outermost
// call ends.
class LogCall {
  public:
    LogCall();
    ~LogCall();
    LogCall(const LogCall &) = delete;
    LogCall &operator=(const LogCall &) = delete;
};

// Writes the calling thread's gathered lines now: before a wait on a peer and before a call
// into the host.
void log_write_pending();

// Writes every thread's gathered lines and the slots' unfinished runs of repeated lines,
// without waiting for a lock: for the crash report, in a signal handler.
void log_flush_all_pending();

// Where lines without a log file go: "stdout" (the default), "stderr" or "off". The
// J2534VK_CONSOLE environment variable, read when the library loads and at each
// configuration load, overrides the configuration's choice. False for an unknown name.
bool log_set_console(const char *name);
// Refreshes the environment's choice.
void log_read_console_env();
// Size at which a log file takes only E lines, in MiB; 0 for no limit.
constexpr uint32_t LOG_MAX_MB_DEFAULT = 64;
constexpr uint32_t LOG_MAX_MB_LIMIT = 1048576; // 1 TiB
void log_set_max_mb(uint32_t mb);

// The slot's log file when one is open, otherwise the console stream (NULL when "off").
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
