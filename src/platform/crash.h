// The fault handlers that write a crash report when the process faults inside the library.
#pragma once

// Installs the handlers; reports name `version` and go to a file in folder: "crash_<pid>.crash"
// on POSIX (standard error when folder is empty or the file cannot be made), a dated
// "crash_<date>_<time>.crash" on Windows (nothing without a folder or a file). Called once, at
// load. before_report runs first in the handler (it writes the log lines still gathered).
void crash_handlers_install(const char *folder, const char *version, void (*before_report)());

// Puts back the actions that were in place before install, where ours are still installed, so
// no handler points into the library once it is unloaded.
void crash_handlers_remove();
