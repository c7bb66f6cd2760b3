// Fault handlers on POSIX signals. The handler runs in a faulting process, so it only uses
// async-signal-safe calls and allocates nothing; it asks the loader nothing until its report
// is written (the fault may have struck while the loader's lock was held).
#include "common/copy_cut.h"
#include "common/number_text.h"
#include "platform/crash.h"
#include "platform/posix/posix_crash_context.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int HANDLED[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int MAX_SIGNAL = 32;
constexpr int MAX_FRAMES = 64;
constexpr size_t MAX_RANGES = 16;
// Reports a process writes at most; later faults of the library take their course unreported.
constexpr int MAX_REPORTS = 3;

char s_crash_dir[1024];
const char *s_version = "";
void (*s_before_report)() = nullptr;
address_range s_own[MAX_RANGES];
size_t s_own_count = 0;
char s_own_path[1024];
struct sigaction s_prev_handlers[MAX_SIGNAL];
struct sigaction s_own_action;
bool s_installed[MAX_SIGNAL];
// Set while a report is being written: a fault then ends the process at once.
std::atomic<int> s_in_handler{0};
std::atomic<int> s_reports{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

const char *signal_name(int sig) {
    switch (sig) {
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGSEGV:
        return "SIGSEGV";
    default:
        return "SIG?";
    }
}

void put(int fd, const char *text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// A signal number or process identifier as decimal text.
struct Decimal {
    explicit Decimal(uint32_t v) { text[put_dec(text, v)] = '\0'; }
    char text[11];
};

// As "%p" writes it.
void put_ptr(int fd, uintptr_t value) {
#ifdef __GLIBC__
    if (!value) return put(fd, "(nil)");
#endif
    char text[2 + 2 * sizeof value + 1] = "0x";
    text[2 + put_hex(text + 2, value, 0, false)] = '\0';
    put(fd, text);
}

bool is_own(uintptr_t address) {
    for (size_t i = 0; i < s_own_count; ++i)
        if (address >= s_own[i].lo && address < s_own[i].hi) return true;
    return false;
}

// Appends text at *end, keeping room for the terminator before limit.
void append(char **end, const char *limit, const char *text) {
    size_t n = strlen(text);
    if (n >= static_cast<size_t>(limit - *end)) n = static_cast<size_t>(limit - *end) - 1;
    memcpy(*end, text, n);
    *end += n;
    **end = '\0';
}

// Creates every missing folder of path (a first run has no configuration folder yet).
void make_folders(char *path) {
    for (char *p = path + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        mkdir(path, 0755);
        *p = '/';
    }
    mkdir(path, 0755);
}

// "<folder>/crash_<pid>.crash", or standard error. A second report of the process is added
// to the first.
int open_report() {
    if (!s_crash_dir[0]) return STDERR_FILENO;
    char path[sizeof s_crash_dir + 32];
    char *end = path;
    append(&end, path + sizeof path, s_crash_dir);
    append(&end, path + sizeof path, "/crash_");
    append(&end, path + sizeof path, Decimal(static_cast<uint32_t>(getpid())).text);
    append(&end, path + sizeof path, ".crash");
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (s_reports.fetch_add(1) ? O_APPEND : O_TRUNC);
    int fd = open(path, flags, 0644);
    if (fd < 0 && errno == ENOENT) {
        char folder[sizeof s_crash_dir];
        memcpy(folder, s_crash_dir, sizeof folder);
        make_folders(folder);
        fd = open(path, flags, 0644);
    }
    return fd >= 0 ? fd : STDERR_FILENO;
}

// A frame as the back-trace facility writes one it has no symbol for: the library's frames by
// their offset in its file, the others by address.
void put_frame(int fd, uintptr_t address) {
    if (is_own(address)) {
        put(fd, s_own_path);
        put(fd, "(+0x");
        char text[2 * sizeof address + 1];
        text[put_hex(text, address - s_own[0].lo, 0, false)] = '\0';
        put(fd, text);
        put(fd, ") ");
    }
    put(fd, "[");
    put_ptr(fd, address);
    put(fd, "]\n");
}

void write_report(int fd, int sig, uintptr_t pc) {
    put(fd, "=== J2534 CRASH DUMP ===\nVersion: ");
    put(fd, s_version);
    put(fd, "\nSignal: ");
    put(fd, signal_name(sig));
    put(fd, " (");
    put(fd, Decimal(static_cast<uint32_t>(sig)).text);
    put(fd, ")\nPID: ");
    put(fd, Decimal(static_cast<uint32_t>(getpid())).text);
    put(fd, "\nFault PC: ");
    put_ptr(fd, pc);
    put(fd, "\n\nStack trace:\n");
    void *frames[MAX_FRAMES];
    int count = backtrace(frames, MAX_FRAMES);
    for (int i = 0; i < count; ++i)
        put_frame(fd, reinterpret_cast<uintptr_t>(frames[i]));
    put(fd, "\n");
    // The report is whole; now the loader may name the function.
    Dl_info info;
    if (pc && dladdr(reinterpret_cast<void *>(pc), &info) && info.dli_sname) {
        put(fd, "Function: ");
        put(fd, info.dli_sname);
        put(fd, "\n");
    }
}

bool is_function(const struct sigaction &a) {
    return (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction != nullptr
                                     : a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

void set_default(int sig) {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
}

void unblock(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Ends the process by the signal's default action: a fault by running its instruction again, a
// sent signal by raising it.
void end_by_default(int sig, bool sent) {
    set_default(sig);
    unblock(sig);
    if (sent) raise(sig);
}

// Calls the host's handler as the system would have: with the interrupted thread's mask, the
// handler's own mask and, unless SA_NODEFER, the signal blocked; a one-shot handler
// (SA_RESETHAND) is replaced by the default action first. A handler that jumps out leaves
// nothing of ours behind.
void call_host(int sig, siginfo_t *info, void *context, struct sigaction prev) {
    if (prev.sa_flags & SA_RESETHAND) {
        memset(&s_prev_handlers[sig], 0, sizeof s_prev_handlers[sig]);
        s_prev_handlers[sig].sa_handler = SIG_DFL;
        sigemptyset(&s_prev_handlers[sig].sa_mask);
    }
    sigset_t mask, old;
    if (!crash_context_mask(context, &mask)) pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int other = 1; other < NSIG; ++other)
        if (sigismember(&prev.sa_mask, other) == 1) sigaddset(&mask, other);
    if (prev.sa_flags & SA_NODEFER)
        sigdelset(&mask, sig);
    else
        sigaddset(&mask, sig);
    pthread_sigmask(SIG_SETMASK, &mask, &old);
    if (prev.sa_flags & SA_SIGINFO)
        prev.sa_sigaction(sig, info, context);
    else
        prev.sa_handler(sig);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The library's fault whose host handler returned: when it strikes again, it ends the process.
struct Returned {
    std::atomic<int> sig{0};
    std::atomic<uintptr_t> pc{0}, address{0};
} s_returned;

// Hands the signal on as the system would have done without us. A fault runs its instruction
// again on return, and comes back here as it would to the host's handler.
void pass_on(int sig, siginfo_t *info, void *context, bool own, uintptr_t pc) {
    struct sigaction prev = s_prev_handlers[sig];
    // A signal sent by kill or raise does not come back by re-running an instruction.
    bool sent = info && info->si_code <= 0;
    if (is_function(prev)) {
        call_host(sig, info, context, prev);
        if (own && !sent) {
            s_returned.address.store(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
            s_returned.pc.store(pc);
            s_returned.sig.store(sig);
        }
        return;
    }
    if (prev.sa_handler == SIG_IGN && sent) return; // ignored, and still ours to watch
    // The system ends a fault whose signal is ignored by the default action as well.
    if (prev.sa_handler == SIG_IGN || own) return end_by_default(sig, sent);
    sigaction(sig, &prev, nullptr);
    if (sent) {
        unblock(sig);
        raise(sig);
        sigaction(sig, &s_own_action, nullptr);
    }
}

void on_fault(int sig, siginfo_t *info, void *context) {
    if (s_in_handler.load()) _exit(128 + sig);
    fault_addresses at = crash_context_addresses(context);
    bool own = is_own(at.pc) || is_own(at.lr);
    bool sent = info && info->si_code <= 0;
    uintptr_t address = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    // Our fault again after the host's handler returned: the default action ends it.
    if (own && !sent && s_returned.sig.load() == sig && s_returned.pc.load() == at.pc &&
        s_returned.address.load() == address)
        return end_by_default(sig, false);
    if (own && s_reports.load() < MAX_REPORTS) {
        if (s_in_handler.exchange(1)) _exit(128 + sig);
        if (s_before_report) s_before_report();
        int fd = open_report();
        write_report(fd, sig, at.pc);
        if (fd != STDERR_FILENO) close(fd);
        s_in_handler.store(0);
    }
    pass_on(sig, info, context, own, at.pc);
}

} // namespace

void crash_handlers_install(const char *folder, const char *version, void (*before_report)()) {
    copy_whole_or_empty(s_crash_dir, sizeof s_crash_dir, folder);
    s_version = version ? version : "";
    s_before_report = before_report;
    s_own_count = crash_own_ranges(reinterpret_cast<const void *>(&crash_handlers_install), s_own,
                                   MAX_RANGES, s_own_path, sizeof s_own_path);
    // The first back-trace loads the unwinder; done here so the handler allocates nothing.
    void *warm[1];
    backtrace(warm, 1);

    memset(&s_own_action, 0, sizeof s_own_action);
    s_own_action.sa_sigaction = on_fault;
    s_own_action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&s_own_action.sa_mask);
    for (int sig : HANDLED)
        s_installed[sig] = sigaction(sig, &s_own_action, &s_prev_handlers[sig]) == 0;
}

void crash_handlers_remove() {
    for (int sig : HANDLED) {
        if (!s_installed[sig]) continue;
        s_installed[sig] = false;
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) &&
            now.sa_sigaction == on_fault)
            sigaction(sig, &s_prev_handlers[sig], nullptr);
    }
}
