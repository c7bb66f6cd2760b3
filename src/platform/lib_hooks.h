// The library's load and unload hooks: the platform calls these once each.
#pragma once

// module: the library's own module handle where the platform has one (Windows), else nullptr.
void library_loaded(void *module);
void library_unloading();
// The module handle library_loaded received.
void *library_module();
