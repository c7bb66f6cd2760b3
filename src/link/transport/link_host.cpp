#include "link/transport/link_host.h"

#include <cstdio>

#include "link/transport/transport.h"
#include "platform/sys_error.h"

void sys_error_text(char *buffer, size_t size, int number) {
    snprintf(buffer, size, "0x%X - %s", static_cast<unsigned>(number), sys_strerror(number));
}

void LinkHost::log(char level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(level, fmt, ap);
    va_end(ap);
}
