// The library's load and unload hooks, and the start-up the first exported call runs.
#include <mutex>

#include "api/crash_report.h"
#include "platform/ignition.h"
#include "platform/lib_hooks.h"

namespace {

// Set once at load, before any export runs.
void *s_module = nullptr;

} // namespace

void library_loaded(void *module) {
    s_module = module;
}

void library_start() {
    static std::once_flag started;
    std::call_once(started, crash_handler_init);
}

void *library_module() {
    return s_module;
}

void library_unloading() {
    HideIgnitionDialog();
    crash_handler_fini();
}
