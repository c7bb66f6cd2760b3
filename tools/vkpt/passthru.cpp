/*
 * Loads the pass-thru shared library at run time and keeps its exports in an Api table of function
 * pointers. check turns a non-success status into a Failure that carries the library's last-error
 * text. Device and Channel open in their constructors and release in their destructors without
 * checking; close and disconnect are the checked variants. File-scope state is shared between the
 * signal handler and the main code: the signal count and the long-write mode. Other shared state
 * is the redirected output streams and the slot of the last open device.
 */
#include "passthru.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "names.h"

// Folders of the library relative to the program: the installed one's, the build tree's.
#ifndef VKPT_BUILD_LIB_DIR
#define VKPT_BUILD_LIB_DIR ""
#endif
#ifndef VKPT_INSTALL_LIB_DIR
#define VKPT_INSTALL_LIB_DIR "../lib"
#endif

namespace vkpt {

namespace {

// Number of SIGINT/SIGTERM received; only on_signal increments it, and interrupted reads it.
volatile sig_atomic_t s_signals = 0;
// Row index into LONG_WRITE_LINES; the LongWrite values 0, 1 and 2 select the rows.
volatile sig_atomic_t s_long_write = LONG_WRITE_NONE;
FILE *s_out = nullptr;
FILE *s_console = nullptr; // what the library printed, when it is not shown
int s_last_slot = -1;

// What each Ctrl-C during a long write says: [what][first or second].
const char *const LONG_WRITE_LINES[][2] = {
    {"", ""},
    {"vkpt: the flash goes on: the block being written finishes, then the rest, so the VCI "
     "gets a whole image; Ctrl-C again stops now and leaves the VCI in its boot loader with an "
     "incomplete image\n",
     "vkpt: flash stopped; the VCI stays in its boot loader with an incomplete image: run vkpt "
     "flash again\n"},
    {"vkpt: the update goes on: the chunk being sent finishes, then the rest; Ctrl-C again "
     "stops now and the VCI keeps its current firmware without the unfinished update\n",
     "vkpt: update stopped; the VCI keeps its current firmware, the unfinished update is not "
     "applied\n"},
};

// Uses write() rather than stdio so that it can be called from the signal handler. Partial writes
// are resumed, and the loop gives up on an error or a zero-byte write.
void say(const char *text) {
    size_t n = strlen(text);
    while (n > 0) {
        ssize_t k = write(STDERR_FILENO, text, n);
        if (k <= 0) return;
        text += k;
        n -= static_cast<size_t>(k);
    }
}

// The first signal only counts, plus a notice during a long write, and the main code reacts
// through interrupted(). The second calls _exit, which skips destructors, so no Close or
// Disconnect runs.
void on_signal(int) {
    int what = s_long_write;
    // A second signal ends at once, for a library call that does not return.
    if (s_signals++) {
        if (what != LONG_WRITE_NONE) say(LONG_WRITE_LINES[what][1]);
        _exit(EXIT_INTERRUPTED);
    }
    if (what != LONG_WRITE_NONE) say(LONG_WRITE_LINES[what][0]);
}

// readlink does not NUL-terminate, so the string is built from the returned length. For
// "/opt/x/bin/vkpt" the result is "/opt/x/bin".
std::string exe_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

// A missing required export throws. An optional one stays nullptr, and need() checks it when a
// command uses it.
template <class F>
void resolve(void *lib, const std::string &path, const char *name, F &out, bool required = true) {
    out = reinterpret_cast<F>(dlsym(lib, name));
    if (!out && required) throw Failure(EXIT_LIBRARY, path + " has no export " + name);
}

} // namespace

// realpath resolves the relative folder against the program's folder and fails for folders that do
// not exist, which are then skipped. For "/opt/x/bin" and "../lib" the candidate is
// "/opt/x/lib/<name>", listed only if the file exists.
std::vector<std::string> library_files(const std::string &name) {
    std::vector<std::string> files;
    std::string dir = exe_dir();
    if (dir.empty()) return files;
    for (const char *rel : {VKPT_INSTALL_LIB_DIR, VKPT_BUILD_LIB_DIR}) {
        if (!*rel) continue;
        char folder[PATH_MAX];
        if (!realpath((dir + "/" + rel).c_str(), folder)) continue;
        std::string f = std::string(folder) + "/" + name;
        if (access(f.c_str(), F_OK) == 0) files.push_back(f);
    }
    return files;
}

// With an explicit path only that file is tried. Otherwise the found files are tried in order,
// then the bare name for the loader's search. RTLD_NOW makes unresolved symbols fail here rather
// than at the first call.
Api load_library(const std::string &path) {
    std::vector<std::string> candidates;
    if (!path.empty()) {
        candidates.push_back(path);
    } else {
        candidates = library_files(LIBRARY_NAME);
        candidates.push_back(LIBRARY_NAME); // the dynamic loader's search path
    }
    void *lib = nullptr;
    std::string loaded, reason;
    for (const std::string &c : candidates) {
        lib = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib) {
            loaded = c;
            break;
        }
        const char *e = dlerror();
        // Only the first failure is kept as the reason, so the error of the most specific
        // candidate is reported.
        if (reason.empty()) reason = e ? e : c;
    }
    if (!lib) {
        throw Failure(EXIT_LIBRARY, "cannot load the library: " + reason +
                                        (path.empty() ? " (give its path with --lib)" : ""));
    }
    Api api;
    api.path = loaded;
    // The ten standard PassThru exports are required; every export after them is optional.
    resolve(lib, loaded, "PassThruOpen", api.Open);
    resolve(lib, loaded, "PassThruClose", api.Close);
    resolve(lib, loaded, "PassThruConnect", api.Connect);
    resolve(lib, loaded, "PassThruDisconnect", api.Disconnect);
    resolve(lib, loaded, "PassThruReadMsgs", api.ReadMsgs);
    resolve(lib, loaded, "PassThruWriteMsgs", api.WriteMsgs);
    resolve(lib, loaded, "PassThruStartMsgFilter", api.StartMsgFilter);
    resolve(lib, loaded, "PassThruReadVersion", api.ReadVersion);
    resolve(lib, loaded, "PassThruGetLastError", api.GetLastError);
    resolve(lib, loaded, "PassThruIoctl", api.Ioctl);
    resolve(lib, loaded, "PassThruStatus", api.Status, false);
    resolve(lib, loaded, "PassThruScanForDevices", api.ScanForDevices, false);
    resolve(lib, loaded, "PassThruGetNextDevice", api.GetNextDevice, false);
    resolve(lib, loaded, "OtaUpdate", api.OtaUpdate_, false);
    resolve(lib, loaded, "ConfigRead", api.ConfigRead_, false);
    resolve(lib, loaded, "ConfigWrite", api.ConfigWrite_, false);
    resolve(lib, loaded, "ConfigReset", api.ConfigReset_, false);
    resolve(lib, loaded, "ConfigReboot", api.ConfigReboot_, false);
    resolve(lib, loaded, "StartBoot", api.StartBoot_, false);
    resolve(lib, loaded, "BootAbout", api.BootAbout_, false);
    resolve(lib, loaded, "BootWriteFlash", api.BootWriteFlash_, false);
    return api;
}

// The buffer is zeroed and its last byte forced to NUL, so the text is terminated whatever the
// library wrote. If GetLastError itself fails, the text is dropped. An example message is
// "PassThruOpen failed: STATUS_99 (99): <text>".
void check(const Api &api, const char *call, int32_t status) {
    if (status == STATUS_NOERROR) return;
    // The library writes at most 80 characters; the rest is headroom.
    char text[256] = {};
    if (api.GetLastError(text) != STATUS_NOERROR) text[0] = '\0';
    text[sizeof text - 1] = '\0';
    std::string msg =
        std::string(call) + " failed: " + status_name(status) + " (" + std::to_string(status) + ")";
    if (text[0]) msg += std::string(": ") + text;
    Failure f(EXIT_CALL_FAILED, msg);
    f.call = call;
    f.status = status;
    f.text = text;
    throw f;
}

// Standard output is flushed first, so pending results reach the original destination. A duplicate
// of file descriptor 1 becomes s_out, and descriptor 1 is then pointed at the sink: standard
// error, a temporary file, or /dev/null if neither can be had. Anything printed through stdout
// afterwards also goes to the sink. If the duplicate cannot be made, nothing changes and out()
// stays stdout.
void separate_library_output(bool verbose) {
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    FILE *f = saved >= 0 ? fdopen(saved, "w") : nullptr;
    if (!f) return; // keep sharing standard output
    if (!verbose) s_console = tmpfile();
    int sink = verbose ? dup(STDERR_FILENO) : s_console ? dup(fileno(s_console)) : -1;
    if (sink < 0) sink = open("/dev/null", O_WRONLY);
    if (sink >= 0) {
        dup2(sink, STDOUT_FILENO);
        ::close(sink);
    }
    s_out = f;
}

FILE *out() {
    return s_out ? s_out : stdout;
}

// pread reads from offset 0 without moving the shared file offset, so later library writes through
// descriptor 1 keep appending.
std::string library_console() {
    std::string text;
    if (!s_console) return text;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fileno(s_console), buf, sizeof buf, at)) > 0; at += n)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

int last_opened_slot() {
    return s_last_slot;
}

bool interrupted() {
    return s_signals != 0;
}

void check_interrupt() {
    if (interrupted()) throw Failure(EXIT_INTERRUPTED, "interrupted");
}

void set_long_write(LongWrite what) {
    s_long_write = what;
}

void install_signal_handlers() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// The name is copied into a NUL-terminated buffer, and an empty name passes nullptr. If check
// throws, the slot is not recorded.
Device::Device(const Api &api, const std::string &name) : api_(api) {
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    check(api_, "PassThruOpen", api_.Open(name.empty() ? nullptr : buf.data(), &id_));
    open_ = true;
    s_last_slot = static_cast<int>(id_);
}

// Unchecked, because a throw from a destructor during unwinding would end the program.
Device::~Device() {
    if (open_) api_.Close(id_);
}

void Device::close() {
    if (!open_) return;
    // Cleared before the check, so a close that throws is not repeated by the destructor.
    open_ = false;
    check(api_, "PassThruClose", api_.Close(id_));
}

Channel::Channel(const Api &api, const Device &dev, uint32_t protocol, uint32_t flags,
                 uint32_t baud)
    : api_(api), protocol_(protocol) {
    // If Connect fails, check throws before open_ is set, so nothing is disconnected later.
    check(api_, "PassThruConnect", api_.Connect(dev.id(), protocol, flags, baud, &id_));
    open_ = true;
}

Channel::~Channel() {
    if (open_) api_.Disconnect(id_);
}

void Channel::disconnect() {
    if (!open_) return;
    // Cleared first for the same reason as in Device::close.
    open_ = false;
    check(api_, "PassThruDisconnect", api_.Disconnect(id_));
}

} // namespace vkpt
