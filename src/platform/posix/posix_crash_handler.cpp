// Fault handlers on POSIX signals. The handler runs in a faulting process, so it only uses
// async-signal-safe calls and allocates nothing.
#include "common/copy_cut.h"
#include "common/number_text.h"
#include "platform/crash.h"
#include "platform/posix/posix_crash_context.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int HANDLED[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int MAX_SIGNAL = 32;
constexpr int MAX_FRAMES = 64;

char s_crash_dir[1024];
const char *s_version = "";
const void *s_own_base = nullptr;
struct sigaction s_prev_handlers[MAX_SIGNAL];
bool s_installed[MAX_SIGNAL];
std::atomic<int> s_in_handler{0};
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
    Dl_info info;
    return address && dladdr(reinterpret_cast<void *>(address), &info) &&
           info.dli_fbase == s_own_base;
}

// Appends text at *end, keeping room for the terminator before limit.
void append(char **end, const char *limit, const char *text) {
    size_t n = strlen(text);
    if (n >= static_cast<size_t>(limit - *end)) n = static_cast<size_t>(limit - *end) - 1;
    memcpy(*end, text, n);
    *end += n;
    **end = '\0';
}

// "<folder>/crash_<pid>.crash", or standard error.
int open_report() {
    if (!s_crash_dir[0]) return STDERR_FILENO;
    char path[sizeof s_crash_dir + 32];
    char *end = path;
    append(&end, path + sizeof path, s_crash_dir);
    append(&end, path + sizeof path, "/crash_");
    append(&end, path + sizeof path, Decimal(static_cast<uint32_t>(getpid())).text);
    append(&end, path + sizeof path, ".crash");
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd >= 0 ? fd : STDERR_FILENO;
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
    put(fd, "\n");
    Dl_info info;
    if (pc && dladdr(reinterpret_cast<void *>(pc), &info) && info.dli_sname) {
        put(fd, "Function: ");
        put(fd, info.dli_sname);
        put(fd, "\n");
    }
    put(fd, "\nStack trace:\n");
    void *frames[MAX_FRAMES];
    int count = backtrace(frames, MAX_FRAMES);
    backtrace_symbols_fd(frames, count, fd);
    put(fd, "\n");
}

void on_fault(int sig, siginfo_t *info, void *context) {
    if (s_in_handler.exchange(1)) _exit(128 + sig);
    fault_addresses at = crash_context_addresses(context);
    bool own = is_own(at.pc) || is_own(at.lr);
    // A signal sent by kill or raise does not come back by re-running an instruction.
    bool sent = info && info->si_code <= 0;
    sigaction(sig, &s_prev_handlers[sig], nullptr);
    if (own) {
        int fd = open_report();
        write_report(fd, sig, at.pc);
        if (fd != STDERR_FILENO) close(fd);
    }
    if (own || sent) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
    }
    s_in_handler.store(0);
}

} // namespace

void crash_handlers_install(const char *folder, const char *version) {
    copy_whole_or_empty(s_crash_dir, sizeof s_crash_dir, folder);
    s_version = version ? version : "";

    Dl_info self;
    if (dladdr(reinterpret_cast<void *>(&crash_handlers_install), &self))
        s_own_base = self.dli_fbase;
    // The first back-trace loads the unwinder; done here so the handler allocates nothing.
    void *warm[1];
    backtrace(warm, 1);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : HANDLED)
        s_installed[sig] = sigaction(sig, &action, &s_prev_handlers[sig]) == 0;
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
