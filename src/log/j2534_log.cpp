#include "log/j2534_log.h"

#include "common/number_text.h"
#include "common/version.h"
#include "platform/clock.h"
#include "platform/config_dir.h"
#include "platform/console.h"
#include "platform/fork.h"
#include "platform/fs.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

std::atomic<int> g_log_level{3};

namespace {

constexpr const char *COLOR_RESET = "\33[0m";
constexpr int64_t CLEANUP_AGE_S = 2592000; // 30 days
constexpr size_t PENDING_SIZE = 64 * 1024; // a thread's gathered lines
constexpr size_t PENDING_LINES = 512;
constexpr size_t COLLAPSE_MAX = 256; // longer lines are never taken for repeats
constexpr size_t NOTE_ROOM = 160;    // kept free under the limit and the ceiling for their W lines
constexpr uint64_t MIB = 1024 * 1024;
constexpr uint64_t ERROR_ROOM = MIB; // E lines go on past the limit up to this much more

enum console_t { CONSOLE_STDOUT, CONSOLE_STDERR, CONSOLE_OFF, CONSOLE_UNSET };

std::atomic<int> s_console_config{CONSOLE_STDOUT};
std::atomic<int> s_console_env{CONSOLE_UNSET};
std::atomic<uint64_t> s_max_bytes{LOG_MAX_MB_DEFAULT * MIB};

// A slot's destination and what its writer remembers of the lines it wrote.
struct Slot {
    // Guards everything below: every write to the slot and every close of its file happens
    // under it, so no line reaches a closed stream.
    std::mutex mutex;
    FILE *file = nullptr;
    char path[1100] = "";
    uint64_t bytes = 0;  // the file's size, as last seen and written
    bool full = false;   // the file reached the limit: E lines only
    bool closed = false; // E lines reached the ceiling too: no more lines
    // The last line written, from its level letter on, when short enough to be repeated.
    char last[COLLAPSE_MAX];
    size_t last_len = 0;
    uint32_t repeats = 0;   // identical lines dropped since
    uint64_t repeat_ms = 0; // the sum of their time stamps
    // The open file's descriptor, read without the lock (by the crash handler too); -1 when none.
    std::atomic<int> fd{-1};
};

Slot s_slots[LOG_SLOTS];
std::atomic<uint64_t> last_log_time[LOG_SLOTS];

std::mutex s_log_header_mutex;
std::mutex g_log_mutex;

struct LineRec {
    uint32_t end;   // offset just past the line
    uint16_t stamp; // length of its time stamp
    char level;     // its level letter; 0 for headers and host comments
};

// Lines of one slot gathered by a thread during a call. Fixed in size and never moved or
// freed while the library is loaded: a thread that ends leaves it to the next, and the crash
// report can write every thread's.
struct Pending {
    // Who changes it: no one, its thread, or the crash report writing it out.
    enum { IDLE, OWNER, CRASH };
    std::atomic<int> state{IDLE};
    std::atomic<bool> taken{false}; // a thread has it
    Pending *next = nullptr;        // all of them, newest first
    int slot = 0;
    std::atomic<size_t> len{0};
    size_t lines = 0;
    LineRec rec[PENDING_LINES];
    char text[PENDING_SIZE];
};

std::atomic<Pending *> s_all_pending{nullptr};

#if defined(__ELF__)
#define SIGNAL_SAFE_TLS __attribute__((tls_model("initial-exec")))
#else
#define SIGNAL_SAFE_TLS
#endif
thread_local Pending *t_pending SIGNAL_SAFE_TLS = nullptr;
thread_local int t_call_depth SIGNAL_SAFE_TLS = 0;

// Hands the thread's buffer back when the thread ends.
struct PendingOwner {
    Pending *p = nullptr;
    ~PendingOwner() {
        t_pending = nullptr;
        if (p) {
            p->len.store(0);
            p->lines = 0;
            p->state.store(Pending::IDLE);
            p->taken.store(false, std::memory_order_release);
        }
    }
};
thread_local PendingOwner t_pending_owner;

// The calling thread's buffer: one a thread left, or a new one. nullptr when there is no
// memory for one: lines are then written at once.
Pending *pending() {
    if (t_pending) return t_pending;
    Pending *p = s_all_pending.load(std::memory_order_acquire);
    for (; p; p = p->next) {
        bool free = false;
        if (p->taken.compare_exchange_strong(free, true, std::memory_order_acquire)) break;
    }
    if (!p) {
        p = new (std::nothrow) Pending;
        if (!p) return nullptr;
        p->taken.store(true);
        p->next = s_all_pending.load(std::memory_order_relaxed);
        while (!s_all_pending.compare_exchange_weak(p->next, p, std::memory_order_release)) {
        }
    }
    t_pending_owner.p = p;
    t_pending = p;
    return p;
}

// The buffers of threads that never took theirs back are freed with the library.
const struct PendingList {
    ~PendingList() {
        Pending *p = s_all_pending.exchange(nullptr);
        while (p) {
            Pending *next = p->next;
            if (!p->taken.load()) delete p;
            p = next;
        }
    }
} s_pending_list;

// The thread changes its buffer while it holds this; a crash report writing it finishes
// first. Let go on every way out, a cancelled write() included.
class Owned {
  public:
    explicit Owned(Pending &p) : p_(p) {
        int idle = Pending::IDLE;
        while (!p.state.compare_exchange_weak(idle, Pending::OWNER, std::memory_order_acquire)) {
            idle = Pending::IDLE;
            std::this_thread::yield();
        }
    }
    ~Owned() { p_.state.store(Pending::IDLE, std::memory_order_release); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;

  private:
    Pending &p_;
};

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

int console_by_name(const char *name) {
    if (!name) return CONSOLE_UNSET;
    if (strcmp(name, "stdout") == 0) return CONSOLE_STDOUT;
    if (strcmp(name, "stderr") == 0) return CONSOLE_STDERR;
    if (strcmp(name, "off") == 0) return CONSOLE_OFF;
    return CONSOLE_UNSET;
}

FILE *console_stream() {
    int mode = s_console_env.load(std::memory_order_relaxed);
    if (mode == CONSOLE_UNSET) mode = s_console_config.load(std::memory_order_relaxed);
    switch (mode) {
    case CONSOLE_STDERR:
        return stderr;
    case CONSOLE_OFF:
        return nullptr;
    default:
        return stdout;
    }
}

// One line on the console; on a terminal wrapped in its level's colour, the reset right before
// the newline (headers and host comments, level 0, never are).
void console_line(FILE *out, const char *text, size_t len, char level, bool terminal) {
    if (terminal && level) {
        size_t body = (len && text[len - 1] == '\n') ? len - 1 : len;
        fprintf(out, "%s%.*s%s%s", level_color(level), static_cast<int>(body), text, COLOR_RESET,
                body < len ? "\n" : "");
    } else {
        fwrite(text, 1, len, out);
    }
    fflush(out);
}

const struct ConsoleEnv {
    ConsoleEnv() { log_read_console_env(); }
} s_read_env_at_load;

uint64_t stamp(char *buf, size_t size, int slot) {
    unsigned diff = 0;
    uint64_t now = log_clock_ms();
    if (slot >= 0 && slot < LOG_SLOTS) {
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
    return now;
}

// The milliseconds a time stamp's text shows.
uint64_t stamp_value(const char *text, size_t len) {
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i)
        if (text[i] >= '0' && text[i] <= '9') v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    return v;
}

// Writes lines to a slot's destination; the caller holds the slot's mutex. Runs of lines that
// lie back to back in memory go out in one write.
class SlotWriter {
  public:
    SlotWriter(Slot &s, int slot) : s_(s), slot_(slot) {
        if (s.file) {
            fd_ = s.fd.load(std::memory_order_relaxed);
        } else {
            console_ = console_stream();
            colour_ = console_ && stream_is_terminal(console_);
        }
    }
    ~SlotWriter() { flush(); }

    void line(const char *text, size_t len, size_t stamp_len, char level) {
        if (fd_ >= 0 ? s_.closed || (s_.full && level != 'E') : !console_) return;
        // From the level letter on: the part that repeats.
        const char *body = text + stamp_len + 1;
        size_t body_len = len > stamp_len + 1 ? len - stamp_len - 1 : 0;
        // Only files collapse repeats: the console shows every line.
        bool plain = fd_ < 0 || level == 0 || body_len < 3 || body_len > COLLAPSE_MAX;
        if (!plain && s_.last_len == body_len && memcmp(s_.last, body, body_len) == 0) {
            ++s_.repeats;
            s_.repeat_ms += stamp_value(text, stamp_len);
            return;
        }
        repeat_line();
        if (plain) {
            s_.last_len = 0;
        } else {
            memcpy(s_.last, body, body_len);
            s_.last_len = body_len;
        }
        put(text, len, level);
    }

    // "<stamp> <level> <tag> last line repeated N times" for lines dropped as repeats; its
    // time stamp is the sum of theirs, so the file's stamps still add up to the time passed.
    void repeat_line() {
        if (s_.repeats == 0) return;
        const char *tag_end = static_cast<const char *>(memchr(s_.last + 2, ' ', s_.last_len - 2));
        size_t head = tag_end ? static_cast<size_t>(tag_end - s_.last) : s_.last_len - 1;
        char line[16 + COLLAPSE_MAX + 48];
        uint32_t ms = s_.repeat_ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s_.repeat_ms);
        size_t n = put_dec(line, ms, ms < 1000 ? 3 : 0);
        line[n++] = ' ';
        memcpy(line + n, s_.last, head);
        n += head;
        static const char said[] = " last line repeated ";
        memcpy(line + n, said, sizeof said - 1);
        n += sizeof said - 1;
        n += put_dec(line + n, s_.repeats);
        static const char times[] = " times\n";
        memcpy(line + n, times, sizeof times - 1);
        n += sizeof times - 1;
        s_.repeats = 0;
        s_.repeat_ms = 0;
        flush();
        put(line, n, s_.last[0]);
        flush();
    }

  private:
    void put(const char *text, size_t len, char level) {
        if (fd_ >= 0) {
            if (!room_for(len, level)) return;
        } else if (colour_ && level) {
            flush();
            console_line(console_, text, len, level, true);
            return;
        }
        if (run_ && run_ + run_len_ == text) {
            run_len_ += len;
            return;
        }
        flush();
        run_ = text;
        run_len_ = len;
    }

    // Whether a line fits: under log_max_mb, and E lines up to ERROR_ROOM past it. Reaching
    // each writes one W line that says so.
    bool room_for(size_t len, char level) {
        if (s_.closed) return false;
        uint64_t max = s_max_bytes.load(std::memory_order_relaxed);
        if (!max) return true;
        // The limit is the file's real size: another process may write to it too. Read once
        // per writer, and only when a line is to go out (a repeat that collapses writes none).
        uint64_t size = 0;
        if (!sized_ && fs_fd_size(fd_, &size)) s_.bytes = size;
        sized_ = true;
        if (!s_.full && s_.bytes + run_len_ + len + NOTE_ROOM > max) {
            flush();
            s_.full = true;
            note(max, false);
        }
        if (!s_.full) return true;
        if (level != 'E') return false;
        if (s_.bytes + run_len_ + len + NOTE_ROOM <= max + ERROR_ROOM) return true;
        flush();
        s_.closed = true;
        note(max, true);
        return false;
    }

    void note(uint64_t max, bool ceiling) {
        char line[NOTE_ROOM];
        stamp(line, 16, slot_);
        size_t n = strlen(line);
        static const char text[] = " W pt_dll log file reached log_max_mb ";
        memcpy(line + n, text, sizeof text - 1);
        n += sizeof text - 1;
        n += put_dec(line + n, static_cast<uint32_t>(max / MIB));
        static const char errors[] = ": error lines only\n";
        static const char tail[] = " and 1 MiB of error lines: no more lines\n";
        const char *end = ceiling ? tail : errors;
        size_t end_len = ceiling ? sizeof tail - 1 : sizeof errors - 1;
        memcpy(line + n, end, end_len);
        n += end_len;
        write_out(line, n);
    }

    void flush() {
        if (run_len_) write_out(run_, run_len_);
        run_ = nullptr;
        run_len_ = 0;
    }

    void write_out(const char *text, size_t len) {
        if (fd_ >= 0) {
            fs_write_fd(fd_, text, len); // write errors are ignored
            s_.bytes += len;
        } else if (console_) {
            console_line(console_, text, len, 0, false);
        }
    }

    Slot &s_;
    int slot_;
    int fd_ = -1;
    FILE *console_ = nullptr;
    bool colour_ = false;
    bool sized_ = false;
    const char *run_ = nullptr;
    size_t run_len_ = 0;
};

void write_lines(int slot, const char *text, const LineRec *rec, size_t lines) {
    Slot &s = s_slots[slot];
    std::lock_guard<std::mutex> lock(s.mutex);
    SlotWriter w(s, slot);
    size_t at = 0;
    for (size_t i = 0; i < lines; ++i) {
        w.line(text + at, rec[i].end - at, rec[i].stamp, rec[i].level);
        at = rec[i].end;
    }
}

// Writes the gathered lines; the thread owns the buffer.
void flush_owned(Pending &p) {
    size_t len = p.len.load(std::memory_order_relaxed);
    if (len == 0) return;
    write_lines(p.slot, p.text, p.rec, p.lines);
    p.lines = 0;
    p.len.store(0, std::memory_order_release);
}

void flush_pending(Pending &p) {
    if (p.len.load(std::memory_order_relaxed) == 0) return;
    Owned owned(p);
    flush_owned(p);
}

// A finished line: gathered during a call when its slot has a file, else written at once. An
// E line goes out at once with what was gathered before it, in one write.
void submit(int slot, const char *text, size_t len, size_t stamp_len, char level) {
    if (slot < 0 || slot >= LOG_SLOTS) {
        // No slot, no file: straight to the console, as it is.
        if (FILE *out = console_stream())
            console_line(out, text, len, level, stream_is_terminal(out));
        return;
    }
    Pending *p = t_pending;
    if (t_call_depth > 0 && len <= PENDING_SIZE &&
        s_slots[slot].fd.load(std::memory_order_relaxed) >= 0 && (p || (p = pending()))) {
        Owned owned(*p);
        size_t at = p->len.load(std::memory_order_relaxed);
        if (at && (p->slot != slot || at + len > PENDING_SIZE || p->lines == PENDING_LINES)) {
            flush_owned(*p);
            at = 0;
        }
        p->slot = slot;
        memcpy(p->text + at, text, len);
        p->rec[p->lines++] = {static_cast<uint32_t>(at + len), static_cast<uint16_t>(stamp_len),
                              level};
        p->len.store(at + len, std::memory_order_release);
        if (level == 'E') flush_owned(*p);
        return;
    }
    if (p) flush_pending(*p); // earlier lines of this thread go first
    LineRec one = {static_cast<uint32_t>(len), static_cast<uint16_t>(stamp_len), level};
    write_lines(slot, text, &one, 1);
}

// Closes the slot's file after writing what it still owes; the caller holds the slot's mutex.
void close_file_locked(Slot &s, int slot) {
    if (!s.file) return;
    {
        SlotWriter w(s, slot);
        w.repeat_line();
    }
    s.fd.store(-1);
    fclose(s.file);
    s.file = nullptr;
    s.path[0] = 0;
    s.last_len = 0;
    s.repeats = 0;
    s.repeat_ms = 0;
}

// A child of fork() has only the thread that forked: every lock of the writer is taken around
// the fork, so the child finds them free and the slots whole, and the other threads' gathered
// lines (the parent writes them) are dropped in the child.
void before_fork() {
    g_log_mutex.lock();
    s_log_header_mutex.lock();
    for (Slot &s : s_slots)
        s.mutex.lock();
}

void after_fork_in_parent() {
    for (int i = LOG_SLOTS - 1; i >= 0; --i)
        s_slots[i].mutex.unlock();
    s_log_header_mutex.unlock();
    g_log_mutex.unlock();
}

void after_fork_in_child() {
    for (Pending *p = s_all_pending.load(); p; p = p->next) {
        if (p == t_pending) continue;
        p->len.store(0);
        p->lines = 0;
        p->state.store(Pending::IDLE);
        p->taken.store(false);
    }
    after_fork_in_parent();
}

const struct ForkHooks {
    ForkHooks() { fork_hooks_install(before_fork, after_fork_in_parent, after_fork_in_child); }
} s_fork_hooks;

// Writes one thread's gathered lines without a lock, for the crash report.
void crash_write(Pending &p) {
    size_t len = p.len.load(std::memory_order_acquire);
    if (len == 0) return;
    int fd = s_slots[p.slot].fd.load(std::memory_order_relaxed);
    if (fd >= 0) fs_write_fd(fd, p.text, len);
    p.lines = 0;
    p.len.store(0, std::memory_order_release);
}

} // namespace

LogCall::LogCall() {
    ++t_call_depth;
}

LogCall::~LogCall() {
    if (t_call_depth > 0 && --t_call_depth == 0 && t_pending) flush_pending(*t_pending);
}

void log_write_pending() {
    if (t_pending) flush_pending(*t_pending);
}

void log_flush_all_pending() {
    // A host that jumps out of its fault handler leaves the calls it interrupted.
    t_call_depth = 0;
    // Runs of repeated lines first: the gathered lines came after them.
    for (int i = 0; i < LOG_SLOTS; ++i) {
        Slot &s = s_slots[i];
        if (s.fd.load(std::memory_order_relaxed) < 0 || !s.mutex.try_lock()) continue;
        if (s.file) {
            SlotWriter w(s, i);
            w.repeat_line();
        }
        s.mutex.unlock();
    }
    // This thread's lines, even when the fault came while it was changing them.
    Pending *mine = t_pending;
    if (mine) {
        crash_write(*mine);
        mine->state.store(Pending::IDLE, std::memory_order_release);
    }
    // Every other thread's: each taken from its thread for the write, skipped when its thread
    // keeps it for longer (its lines are being written by that thread).
    for (Pending *p = s_all_pending.load(std::memory_order_acquire); p; p = p->next) {
        if (p == mine) continue;
        for (int tries = 0; tries < 1000; ++tries) {
            int idle = Pending::IDLE;
            if (p->state.compare_exchange_strong(idle, Pending::CRASH, std::memory_order_acquire)) {
                crash_write(*p);
                p->state.store(Pending::IDLE, std::memory_order_release);
                break;
            }
            std::this_thread::yield();
        }
    }
}

bool log_set_console(const char *name) {
    int mode = console_by_name(name);
    if (mode == CONSOLE_UNSET) return false;
    s_console_config.store(mode);
    return true;
}

void log_read_console_env() {
    s_console_env.store(console_by_name(getenv("J2534VK_CONSOLE")));
}

void log_set_max_mb(uint32_t mb) {
    s_max_bytes.store(static_cast<uint64_t>(mb) * MIB);
}

bool log_enabled(char level) {
    return g_log_level.load(std::memory_order_relaxed) >= level_threshold(level);
}

void log_timestamp(char *buf, size_t size, int slot) {
    if (!buf || size == 0) return;
    stamp(buf, size, slot);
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
    now_ms_ = stamp(ts, sizeof ts, slot);
    size_t ts_len = strlen(ts);
    stamp_len_ = ts_len;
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

void LogLine::text(const char *s) {
    append(s, strlen(s));
}

void LogLine::dec(uint32_t v) {
    if (!enabled_) return;
    commit(put_dec(room(10), v));
}

void LogLine::add(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vadd(fmt, ap);
    va_end(ap);
}

void LogLine::write() {
    if (enabled_) submit(slot_, buf_->text.data(), buf_->len, stamp_len_, level_);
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
    stamp(ts, sizeof ts, slot);
    std::string line = std::string(ts) + " # " + text + "\n";
    submit(slot, line.data(), line.size(), strlen(ts), 0);
}

FILE *log_dev_output(int slot) {
    if (slot < 0 || slot >= LOG_SLOTS) return console_stream();
    Slot &s = s_slots[slot];
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.file ? s.file : console_stream();
}

FILE *log_dev_open(int slot, const char *folder) {
    if (slot < 0 || slot >= LOG_SLOTS || !folder || !*folder) return nullptr;
    if (g_log_level.load(std::memory_order_relaxed) < 0) return nullptr;
    fs_make_dir(folder); // one level; an existing folder is fine

    struct tm tm;
    if (!local_time(time(nullptr), &tm)) return nullptr;
    Slot &s = s_slots[slot];
    char path[sizeof s.path];
    int n = snprintf(path, sizeof path, "%s%cid%u_%04d%02d%02d_%02d%02d%02d.mlog", folder,
                     config_path_sep, static_cast<unsigned>(slot), tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
    if (t_pending) flush_pending(*t_pending); // this thread's lines go where they were meant
    // Append: a device opened again within the same second gets the same name, and
    // truncating would lose the previous session's log. Opened under the lock so no
    // line goes through the old stream once the new one replaces it.
    std::lock_guard<std::mutex> lock(s.mutex);
    FILE *f = fs_fopen(path, "a");
    if (!f) return nullptr;
    // Lines are written to the descriptor; the stream keeps no buffer.
    setvbuf(f, nullptr, _IONBF, 0);
    close_file_locked(s, slot);
    fs_info info;
    s.bytes = fs_stat(path, &info) ? info.size : 0;
    s.full = false;
    s.closed = false;
    s.last_len = 0;
    s.repeats = 0;
    s.repeat_ms = 0;
    s.file = f;
    s.fd.store(fs_fileno(f));
    snprintf(s.path, sizeof s.path, "%s", path);
    return f;
}

void log_dev_close(int slot) {
    if (slot < 0 || slot >= LOG_SLOTS) return;
    if (t_pending) flush_pending(*t_pending);
    Slot &s = s_slots[slot];
    std::lock_guard<std::mutex> lock(s.mutex);
    close_file_locked(s, slot);
}

void log_dev_path(int slot, char *buf, size_t size) {
    if (!buf || size == 0) return;
    buf[0] = 0;
    if (slot < 0 || slot >= LOG_SLOTS) return;
    Slot &s = s_slots[slot];
    std::lock_guard<std::mutex> lock(s.mutex);
    snprintf(buf, size, "%s", s.path);
}

void log_session_start(int slot) {
    if (slot < 0 || slot >= LOG_SLOTS) return;
    uint64_t now = log_clock_ms();
    last_log_time[slot].store(now);
    if (g_log_level.load(std::memory_order_relaxed) < 0) return;
    std::lock_guard<std::mutex> header_lock(s_log_header_mutex);
    struct tm tm;
    if (!local_time(time(nullptr), &tm)) return;
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    char line[128];
    int n = snprintf(line, sizeof line, "# v2 %s dll:%s api:%s\n", date, dll_ver, api_ver);
    submit(slot, line, static_cast<size_t>(n), 0, 0);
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
