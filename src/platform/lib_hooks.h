// The library's load and unload hooks: the platform calls these once each.
#pragma once

// module: the library's own module handle where the platform has one (Windows), else nullptr.
void library_loaded(void *module);
// The start-up work a load hook may not be able to do (under Windows' loader lock no shell
// call is safe): installing the crash handler, which looks up the configuration folder.
// Runs once; the first exported call runs it where the load hook did not.
void library_start();
void library_unloading();
// The module handle library_loaded received.
void *library_module();
