/*
 * Builds the JSON entry through which a pass-thru host finds this library, and writes or removes
 * it in the per-user or system folder. run_register resolves the library's absolute path and
 * renders the entry with cJSON. It then either prints the entry or makes the folder (marking it
 * when created here) and replaces the entry file through write_file. run_unregister deletes both
 * entry files, accepting ones already gone, then removes the folder only when the mark shows this
 * code made it and nothing else is left. The lp64 option picks a second library name and entry
 * file, so both can be registered side by side.
 */
#include "register.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "passthru.h"

namespace vkpt {

namespace {

const char VENDOR[] = "Velkaro";
const char SYSTEM_DIR[] = "/etc/passthru";
const char ENTRY[] = "j2534vk.json";
const char ENTRY_LP64[] = "j2534vk_lp64.json";
// Left in a folder that register made, so that unregister removes the folder once empty.
const char MADE_FOLDER[] = ".j2534vk-made-this-folder";

// The protocols hosts may offer through this library.
const struct {
    const char *key;
    bool supported;
} PROTOCOLS[] = {
    {"CAN", true},           {"ISO15765", true},     {"ISO14230", true},
    {"ISO9141", true},       {"J1850PWM", true},     {"J1850VPW", true},
    {"SCI_A_ENGINE", false}, {"SCI_A_TRANS", false}, {"SCI_B_ENGINE", false},
    {"SCI_B_TRANS", false},
};

// With system set, the one fixed folder is used. Otherwise HOME must be set and non-empty, or the
// call fails as a usage error, so an entry never lands in a relative ".passthru".
std::string folder(bool system) {
    if (system) return SYSTEM_DIR;
    const char *home = getenv("HOME");
    if (!home || !*home) throw Failure(EXIT_USAGE, "HOME is not set");
    return std::string(home) + "/.passthru";
}

// An absolute path with the folder resolved and the file name kept, so that the plain
// library name stays registered across upgrades.
std::string absolute(const std::string &path) {
    // The path is split at its last slash. "x.so" gives folder "." and name "x.so", and "lib/x.so"
    // gives "lib" and "x.so". "/x.so" leaves an empty folder, which the next step turns into "/".
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (dir.empty()) dir = "/";
    char buf[PATH_MAX];
    // Only the folder goes through realpath. When it resolves to "/", buf[1] is the terminating
    // NUL, so no second slash is added: "/x.so" stays "/x.so" rather than "//x.so".
    if (realpath(dir.c_str(), buf)) return std::string(buf) + (buf[1] ? "/" : "") + name;
    // An absolute path whose folder cannot be resolved is kept as given. A relative one cannot be
    // made absolute, so it fails.
    if (path[0] == '/') return path;
    throw Failure(EXIT_LIBRARY, "no such folder: " + dir);
}

std::string library_path(const RegisterOptions &o) {
    if (!o.lib.empty()) {
        std::string p = absolute(o.lib);
        // The existence check is skipped when printing, so an entry can be produced for a library
        // that is not in place yet.
        if (!o.print && access(p.c_str(), F_OK) != 0)
            throw Failure(EXIT_LIBRARY, "no such library: " + p);
        return p;
    }
    // The first file that library_files returns for the chosen name is registered.
    std::vector<std::string> files = library_files(o.lp64 ? LIBRARY_NAME_LP64 : LIBRARY_NAME);
    if (files.empty())
        throw Failure(EXIT_LIBRARY, std::string("cannot find ") +
                                        (o.lp64 ? LIBRARY_NAME_LP64 : LIBRARY_NAME) +
                                        " (give its path with --lib)");
    return absolute(files.front());
}

std::string entry_text(const std::string &lib, bool lp64) {
    cJSON *e = cJSON_CreateObject();
    cJSON_AddStringToObject(
        e, "NAME", lp64 ? "Velkaro VCI (j2534vk, unsigned long)" : "Velkaro VCI (j2534vk)");
    cJSON_AddStringToObject(e, "VENDOR", VENDOR);
    cJSON_AddStringToObject(e, "FUNCTION_LIB", lib.c_str());
    for (const auto &p : PROTOCOLS)
        cJSON_AddBoolToObject(e, p.key, p.supported);
    // The object is deleted before the null check, so it is freed either way. A null text means
    // cJSON could not allocate the output.
    char *text = cJSON_Print(e);
    cJSON_Delete(e);
    if (!text) throw Failure(EXIT_CALL_FAILED, "out of memory");
    std::string s = std::string(text) + "\n";
    cJSON_free(text);
    return s;
}

void make_folder(const std::string &dir) {
    // The mark is written only when this call created the folder. An already existing folder
    // (EEXIST) is used unmarked, so unregister never removes it. A failed fopen is ignored and
    // leaves the new folder unmarked.
    if (mkdir(dir.c_str(), 0755) == 0) {
        if (FILE *f = fopen((dir + "/" + MADE_FOLDER).c_str(), "w")) fclose(f);
    } else if (errno != EEXIST) {
        throw Failure(EXIT_CALL_FAILED, "cannot create " + dir + ": " + strerror(errno));
    }
}

// Removes the folder when register made it and nothing but the mark is left in it.
void remove_made_folder(const std::string &dir) {
    const std::string mark = dir + "/" + MADE_FOLDER;
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    // Any entry other than "." , ".." and the mark clears only_mark, so a folder holding anything
    // else is kept.
    bool only_mark = true, marked = false;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name == MADE_FOLDER)
            marked = true;
        else
            only_mark = false;
    }
    closedir(d);
    // The mark is unlinked before rmdir, and rmdir's result is ignored. If something appeared in
    // between, the folder stays without its mark.
    if (marked && only_mark && unlink(mark.c_str()) == 0) rmdir(dir.c_str());
}

} // namespace

// Replaces `path` as a whole: a reader never sees half a file. The text goes to a temporary
// file of its own in the same folder first, so writers at the same time never share one; the
// last rename wins.
void write_file(const std::string &path, const std::string &text) {
    std::string tmp = path + ".XXXXXX";
    // mkstemp replaces the trailing XXXXXX in place and creates the file readable only by its
    // owner, hence the fchmod to 0644.
    int fd = mkstemp(tmp.data());
    if (fd < 0) throw Failure(EXIT_CALL_FAILED, "cannot write " + path + ": " + strerror(errno));
    bool ok = fchmod(fd, 0644) == 0;
    // Loops over partial writes and retries a write interrupted by a signal (EINTR). A zero-byte
    // write counts as failure, so the loop cannot spin forever.
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // errno is saved before close, which may overwrite it.
    int err = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Renaming within one folder replaces the target in a single step; the temporary file is
    // removed on any failure below.
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        throw Failure(EXIT_CALL_FAILED, "cannot write " + path + ": " + strerror(err));
    }
}

int run_register(const RegisterOptions &o, cJSON *result) {
    std::string lib = library_path(o);
    std::string text = entry_text(lib, o.lp64);
    // Printing skips the folder, the file and the result fields entirely.
    if (o.print) {
        fputs(text.c_str(), out());
        return EXIT_OK;
    }
    std::string dir = folder(o.system);
    make_folder(dir);
    std::string file = dir + "/" + (o.lp64 ? ENTRY_LP64 : ENTRY);
    write_file(file, text);
    cJSON_AddStringToObject(result, "file", file.c_str());
    cJSON_AddStringToObject(result, "library", lib.c_str());
    if (!o.json) fprintf(out(), "registered %s -> %s\n", file.c_str(), lib.c_str());
    return EXIT_OK;
}

int run_unregister(const RegisterOptions &o, cJSON *result) {
    std::string dir = folder(o.system);
    // The "removed" array is always present and stays empty when neither entry existed.
    cJSON *removed = cJSON_AddArrayToObject(result, "removed");
    for (const char *name : {ENTRY, ENTRY_LP64}) {
        std::string file = dir + "/" + name;
        if (unlink(file.c_str()) == 0) {
            cJSON_AddItemToArray(removed, cJSON_CreateString(file.c_str()));
            if (!o.json) fprintf(out(), "removed %s\n", file.c_str());
        } else if (errno != ENOENT) {
            throw Failure(EXIT_CALL_FAILED, "cannot remove " + file + ": " + strerror(errno));
        }
    }
    remove_made_folder(dir);
    return EXIT_OK;
}

} // namespace vkpt
