// No crash report on this platform yet.
#include "platform/crash.h"

void crash_handlers_install(const char *, const char *) {}

void crash_handlers_remove() {}
