/*
 * File system calls on POSIX. stat and lstat results are mapped to fs_info. Streams are opened
 * only on regular files, and a FIFO cannot hold the open. Descriptors are written in full, and
 * directories are listed without their dot entries. A configuration file is read only when root
 * alone can change both it and its folder. Failures come back as false, -1 or nullptr.
 */
#include "platform/fs.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Anything that is neither a regular file nor a directory is other, including a link reported by
// lstat, a device, a FIFO or a socket. mtime is in whole seconds.
void fill(const struct stat &st, fs_info *info) {
    if (S_ISREG(st.st_mode))
        info->kind = fs_kind::regular;
    else if (S_ISDIR(st.st_mode))
        info->kind = fs_kind::directory;
    else
        info->kind = fs_kind::other;
    info->mtime = static_cast<int64_t>(st.st_mtime);
    info->size = static_cast<uint64_t>(st.st_size);
}

} // namespace

bool fs_stat(const char *path, fs_info *info) {
    struct stat st;
    if (!path || !info || stat(path, &st) != 0) return false;
    fill(st, info);
    return true;
}

// Like fs_stat, but a symbolic link is described itself rather than its target, so it comes back
// as other.
bool fs_lstat(const char *path, fs_info *info) {
    struct stat st;
    if (!path || !info || lstat(path, &st) != 0) return false;
    fill(st, info);
    return true;
}

FILE *fs_fopen(const char *path, const char *mode) {
    if (!path || !mode) return nullptr;
    // Example: "r" gives O_RDONLY, "w" and "a" give O_WRONLY, and any mode containing '+' gives
    // O_RDWR. So "a+" ends as O_RDWR with O_CREAT and O_APPEND.
    int access = strchr(mode, '+') ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    int flags = access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (mode[0] == 'w' || mode[0] == 'a')
        flags |= O_CREAT;
    else if (mode[0] != 'r') {
        // A mode that does not start with r, w or a is refused before anything is opened.
        errno = EINVAL;
        return nullptr;
    }
    if (mode[0] == 'a') flags |= O_APPEND;
    // Non-blocking, so a FIFO without a peer cannot hold the open; truncation
    // waits until the file is known to be regular.
    int fd = open(path, flags, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    // Only regular files are returned. A directory, FIFO or device is closed again and reported as
    // EINVAL.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    int fl = fcntl(fd, F_GETFL);
    // Blocking mode is restored, so the stream's reads and writes wait as usual.
    if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (mode[0] == 'w' && ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    // On success the stream owns fd; if fdopen fails, the descriptor is closed here.
    FILE *f = fdopen(fd, mode);
    if (!f) close(fd);
    return f;
}

// Loops over partial writes until len bytes have gone out. A signal restarts the write, and a 0
// return counts as failure so the loop cannot spin.
bool fs_write_fd(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

int fs_fileno(FILE *stream) {
    return fileno(stream);
}

bool fs_fd_size(int fd, uint64_t *size) {
    // The end, not fstat: a fraction of its cost. Appending writes ignore the offset.
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) return false;
    *size = static_cast<uint64_t>(end);
    return true;
}

// Names are appended to whatever *names already holds, in readdir order, leaving out "." and "..".
bool fs_list_dir(const char *dir, std::vector<std::string> *names) {
    if (!dir || !names) return false;
    DIR *d = opendir(dir);
    if (!d) return false;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names->emplace_back(e->d_name);
    }
    closedir(d);
    return true;
}

int fs_make_dir(const char *path) {
    // Mode 0755, reduced by the process umask. Returns 0 or -1, with errno left by mkdir.
    return path && mkdir(path, 0755) == 0 ? 0 : -1;
}

int fs_rename(const char *from, const char *to) {
    return from && to && rename(from, to) == 0 ? 0 : -1;
}

namespace {

// True when the entry is owned by uid 0 and neither group nor others may write it.
bool admin_only(const struct stat &st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

bool fs_read_admin_file(const char *path, size_t max_size, std::string *text, SysError *why) {
    // Example: "/etc/x/a.conf" gives the folder "/etc/x", "/a.conf" gives "/", and "a.conf" gives
    // ".".
    std::string folder(path);
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why->set(0, "not found");
        return false;
    }
    // The folder must be root's alone too, since anyone who can write to it could replace the file
    // by renaming another over it.
    if (!admin_only(st)) {
        why->set(0, "its folder is not root's alone");
        return false;
    }
    // O_NOFOLLOW refuses a symbolic link as the last name part (ELOOP), and O_NONBLOCK keeps a
    // FIFO from holding the open.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why->set(errno, "%s",
                 errno == ELOOP    ? "is a link"
                 : errno == ENOENT ? "not found"
                                   : strerror(errno));
        return false;
    }
    // Every check is made on the open descriptor, so the file that is read is the same file that
    // was checked.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) {
        why->set(0, "not a regular file");
    } else if (!admin_only(st)) {
        why->set(0, "not root's alone (owner or write permission)");
        ok = false;
    } else if (static_cast<uint64_t>(st.st_size) > max_size) {
        why->set(0, "too large");
        ok = false;
    } else {
        text->assign(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        while (got < text->size()) {
            ssize_t n = read(fd, &(*text)[got], text->size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text->resize(got);
        // A short count fails the call, whether from a read error or a file that shrank. A file
        // that grew is read only up to its checked size.
        if (got != static_cast<size_t>(st.st_size)) {
            why->set(0, "could not be read");
            ok = false;
        }
    }
    close(fd);
    return ok;
}
