// Files and directories for the log and configuration stores.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/sys_error.h"

enum class fs_kind { regular, directory, other }; // other: link, FIFO, device, socket

struct fs_info {
    fs_kind kind;
    int64_t mtime; // last modification, seconds since 1970-01-01 UTC
    uint64_t size;
};

// Status of path, following symbolic links. False when it does not exist or
// cannot be examined.
bool fs_stat(const char *path, fs_info *info);
// Status of path itself: a symbolic link (or other reparse point) is fs_kind::other.
bool fs_lstat(const char *path, fs_info *info);

// fopen for regular files only ("r", "rb", "w", "wb", "a", "ab", optionally with
// '+'). The stream is close-on-exec, so child processes never inherit it.
// Anything but a regular file (FIFO, device, directory) gives NULL without
// blocking, and is neither created, truncated nor written.
FILE *fs_fopen(const char *path, const char *mode);

// Writes all of data to the stream's descriptor, bypassing its buffer, in as few system calls
// as the system allows; false when a write fails. Safe in a signal handler given a descriptor.
bool fs_write_fd(int fd, const void *data, size_t len);
// The descriptor of a stream that fs_fopen opened.
int fs_fileno(FILE *stream);
// The size of the file open on fd, whoever wrote it; moves the descriptor's offset to the end
// (for descriptors that append). Safe in a signal handler.
bool fs_fd_size(int fd, uint64_t *size);

// Names in dir except "." and "..". False when dir cannot be opened.
bool fs_list_dir(const char *dir, std::vector<std::string> *names);

// Creates one directory (mode 0755 on POSIX). 0 on success, -1 otherwise (also
// when it already exists).
int fs_make_dir(const char *path);

// Renames from to to, replacing a file at to. 0 on success, -1 otherwise.
int fs_rename(const char *from, const char *to);

// Reads a file that only the system's administrator can have written: a regular file (not a
// link) of at most max_size bytes, owned by root like its folder, neither writable by group or
// others; on Windows owned by the administrators (or SYSTEM), like its folder, and neither
// writable by anyone else by their access lists. False with the reason in *why otherwise (the
// system's number where a call failed, else 0).
bool fs_read_admin_file(const char *path, size_t max_size, std::string *text, SysError *why);
