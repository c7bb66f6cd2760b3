// The crash report: installed when the library is loaded, removed when it is unloaded.
#pragma once

// Makes the crash folder ("vklogs" in the configuration directory) and installs the handlers.
void crash_handler_init();
void crash_handler_fini();
