// Configuration base directory on Windows: the roaming application-data folder.
#include "platform/config_dir.h"

#include <cstdio>
#include <cstdlib>

#include <windows.h>

#include <shlobj.h>

// The separator placed between path parts on this system.
const char config_path_sep = '\\';

// Prefers the shell's roaming application-data folder and falls back to the APPDATA variable. It
// returns false when neither gives a non-empty path or the copy does not fit. Example: a
// 20-character folder with size 20 makes snprintf return 20, which is not below 20, so the call
// fails.
bool config_base_dir(char *buf, size_t size) {
    if (!buf || size == 0) return false;
    char folder[MAX_PATH];
    const char *base = nullptr;
    if (SUCCEEDED(SHGetFolderPathA(nullptr, 26 /* CSIDL_APPDATA */, nullptr, 0, folder)))
        base = folder;
    else
        base = getenv("APPDATA");
    if (!base || !*base) return false;
    int n = snprintf(buf, size, "%s", base);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Builds the path of name inside the j2534vk folder under the all-users application-data folder.
// It returns false for a null buffer, a folder the shell cannot supply, or truncation.
bool admin_config_file(const char *name, char *buf, size_t size) {
    char folder[MAX_PATH];
    if (!buf ||
        !SUCCEEDED(SHGetFolderPathA(nullptr, 35 /* CSIDL_COMMON_APPDATA */, nullptr, 0, folder)))
        return false;
    int n = snprintf(buf, size, "%s\\j2534vk\\%s", folder, name);
    return n >= 0 && static_cast<size_t>(n) < size;
}
