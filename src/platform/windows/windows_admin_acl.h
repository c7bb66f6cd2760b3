// Whether only the system's administrators can change a file or a folder.
#pragma once

#include <string>

#include <windows.h>

// True when the owner is Administrators, SYSTEM or TrustedInstaller and the access list lets
// no one else write the object, change its list or owner, delete it, or (a folder) add or
// remove what is in it. False with the reason in *why otherwise.
bool windows_admin_only_sd(PSECURITY_DESCRIPTOR sd, std::string *why);
// The same for the object at path, or open as handle.
bool windows_admin_only_path(const char *path, std::string *why);
bool windows_admin_only_handle(HANDLE handle, std::string *why);
