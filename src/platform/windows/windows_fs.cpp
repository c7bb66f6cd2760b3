/*
 * File-system helpers for Windows: stat with and without following links, opening regular disk
 * files, listing folders, writing descriptors, renaming, and reading a file that only
 * administrators can change. fill turns Win32 attributes, times and split sizes into fs_info for
 * both stat calls. fs_read_admin_file combines fs_lstat with the access-list checks: it checks the
 * folder before opening the file, then checks the file through the same handle it reads.
 */
#include "platform/fs.h"

#include <cstring>
#include <io.h>

#include <windows.h>

#include "platform/windows/windows_admin_acl.h"

namespace {

// FILETIME (100 ns since 1601) to seconds since 1970.
int64_t unix_seconds(const FILETIME &ft) {
    // Example: 116444736000000000 ticks of 100 ns divide to 11644473600 seconds, which maps to 0,
    // the Unix epoch. Times before 1970 come out negative.
    uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<int64_t>(t / 10000000u) - 11644473600LL;
}

void fill(DWORD attrs, const FILETIME &written, DWORD size_high, DWORD size_low, fs_info *info) {
    // The reparse bit is tested first, so a link to a folder counts as other, not directory.
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT)
        info->kind = fs_kind::other;
    else if (attrs & FILE_ATTRIBUTE_DIRECTORY)
        info->kind = fs_kind::directory;
    else
        info->kind = fs_kind::regular;
    info->mtime = unix_seconds(written);
    info->size = (static_cast<uint64_t>(size_high) << 32) | size_low;
}

} // namespace

bool fs_stat(const char *path, fs_info *info) {
    if (!path || !info) return false;
    // Opening the path resolves links; backup semantics lets directories open too.
    HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION bi;
    bool ok = GetFileInformationByHandle(h, &bi) != 0;
    if (ok) {
        // The reparse bit is dropped because the handle already refers to the resolved object, so
        // that bit must not turn it into other.
        fill(bi.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, bi.ftLastWriteTime,
             bi.nFileSizeHigh, bi.nFileSizeLow, info);
        // Pipes, consoles and devices also open as files, so only a disk file counts as regular.
        if (info->kind == fs_kind::regular && GetFileType(h) != FILE_TYPE_DISK)
            info->kind = fs_kind::other;
    }
    CloseHandle(h);
    return ok;
}

// Reads the attributes of the path itself without opening it, so fill reports a link as other
// rather than as its target.
bool fs_lstat(const char *path, fs_info *info) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!path || !info || !GetFileAttributesExA(path, GetFileExInfoStandard, &d)) return false;
    fill(d.dwFileAttributes, d.ftLastWriteTime, d.nFileSizeHigh, d.nFileSizeLow, info);
    return true;
}

FILE *fs_fopen(const char *path, const char *mode) {
    // A mode of up to four characters, plus the added 'b' and 'N' and the terminator, takes at
    // most seven bytes, which fits m[8]. Longer modes are refused.
    if (!path || !mode || strlen(mode) > 4) return nullptr;
    DWORD attrs = GetFileAttributesA(path);
    // Directories are refused up front. A path that does not exist yet still passes, so write
    // modes can create it.
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
    char m[8];
    strcpy(m, mode);
    // Binary, so files hold the same bytes as on other systems; not inherited by children.
    if (!strchr(m, 'b')) strcat(m, "b");
    strcat(m, "N");
    FILE *f = fopen(path, m);
    if (!f) return nullptr;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    // Device and pipe names open through fopen too, so the type is checked afterwards and such
    // streams are closed and refused.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        fclose(f);
        return nullptr;
    }
    return f;
}

bool fs_list_dir(const char *dir, std::vector<std::string> *names) {
    if (!dir || !names) return false;
    // Example: the folder C:\cfg gives the search pattern C:\cfg\*.
    std::string pattern = std::string(dir) + "\\*";
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
    // A search with no match counts as an empty listing: true with nothing added. Any other error
    // is false.
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        if (strcmp(fd.cFileName, ".") == 0 || strcmp(fd.cFileName, "..") == 0) continue;
        // Names are appended, so entries already in *names stay, in the order the system returns
        // them.
        names->emplace_back(fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return true;
}

int fs_make_dir(const char *path) {
    return path && CreateDirectoryA(path, nullptr) ? 0 : -1;
}

bool fs_write_fd(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        // _write takes an unsigned count and returns an int, so each call is capped at 2^30 bytes
        // to keep the result representable. A 3 GiB buffer takes three calls.
        unsigned chunk = len > 0x40000000u ? 0x40000000u : static_cast<unsigned>(len);
        int n = _write(fd, p, chunk);
        // A zero or negative result ends the loop as a failure, so it cannot spin on a write that
        // makes no progress.
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

int fs_fileno(FILE *stream) {
    return _fileno(stream);
}

bool fs_fd_size(int fd, uint64_t *size) {
    __int64 n = _filelengthi64(fd);
    // A negative length signals failure, and *size is left unchanged.
    if (n < 0) return false;
    *size = static_cast<uint64_t>(n);
    return true;
}

int fs_rename(const char *from, const char *to) {
    // MOVEFILE_REPLACE_EXISTING lets the rename overwrite an existing target.
    return from && to && MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
}

// Reads a whole file into *text only when its folder and the file itself are admin-only, it is a
// regular disk file and it is at most max_size bytes. Otherwise it returns false with a reason in
// *why, whose code is the open error or 0.
bool fs_read_admin_file(const char *path, size_t max_size, std::string *text, SysError *why) {
    std::string folder(path);
    // Both separators are accepted, and with neither the folder is the current one. Example:
    // C:\cfg\a.ini gives the folder C:\cfg.
    size_t slash = folder.find_last_of("\\/");
    folder = slash == std::string::npos ? "." : folder.substr(0, slash);
    fs_info info;
    // fs_lstat does not follow links, so a folder that is itself a link fails here as other.
    if (!fs_lstat(folder.c_str(), &info) || info.kind != fs_kind::directory) {
        why->set(0, "not found");
        return false;
    }
    std::string acl;
    if (!windows_admin_only_path(folder.c_str(), &acl)) {
        why->set(0, "its folder %s", acl.c_str());
        return false;
    }
    // No link is followed: the file itself, as its access list was read.
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        why->set(static_cast<int>(error), "%s",
                 error == ERROR_FILE_NOT_FOUND ? "not found" : "cannot be opened");
        return false;
    }
    BY_HANDLE_FILE_INFORMATION bi;
    // Reparse points are rejected along with directories, because FILE_FLAG_OPEN_REPARSE_POINT
    // opened any link itself rather than its target.
    bool ok = GetFileInformationByHandle(h, &bi) != 0 && GetFileType(h) == FILE_TYPE_DISK &&
              !(bi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    uint64_t size = ok ? (static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow : 0;
    if (!ok) {
        why->set(0, "not a regular file");
    } else if (!windows_admin_only_handle(h, &acl)) {
        why->set(0, "%s", acl.c_str());
        ok = false;
    } else if (size > max_size) {
        why->set(0, "too large");
        ok = false;
    } else {
        // The string is sized first and filled in one read. A short read counts as a failure, and
        // an empty file succeeds without calling ReadFile.
        text->assign(static_cast<size_t>(size), '\0');
        DWORD got = 0;
        ok = size == 0 ||
             (ReadFile(h, &(*text)[0], static_cast<DWORD>(size), &got, nullptr) && got == size);
        if (!ok) why->set(0, "could not be read");
    }
    CloseHandle(h);
    return ok;
}
