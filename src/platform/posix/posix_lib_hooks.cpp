/*
 * Runs the library's load and start hooks when it is loaded, and its unloading hook when it is
 * unloaded.
 */
#include "platform/lib_hooks.h"

__attribute__((constructor)) static void on_load() {
    library_loaded(nullptr);
    library_start();
}

__attribute__((destructor)) static void on_unload() {
    library_unloading();
}
