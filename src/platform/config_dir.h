// Per-platform pieces of the configuration store: where the per-user base
// directory is and how paths are joined.
#pragma once

#include <cstddef>

// Separator used to join paths ('/' on Linux and macOS, '\\' on Windows).
extern const char config_path_sep;

// Writes the per-user configuration base directory into buf. Not cached: reads
// the environment afresh on every call. Returns false when no base directory
// can be found or it does not fit in buf.
bool config_base_dir(char *buf, size_t size);

// Creates path with all missing parents; the result of the last creation (the
// whole path) is returned, earlier ones are ignored.
int config_make_dir_chain(const char *path);

// The path of `name` in the folder that only the system's administrators may write:
// /etc/j2534vk on Linux and macOS, j2534vk in the common application-data folder (ProgramData)
// on Windows. False when it does not fit in buf or there is no such folder.
bool admin_config_file(const char *name, char *buf, size_t size);
