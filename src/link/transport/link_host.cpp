/*
 * Forwards log's variadic arguments to the link's vlog, which writes the line.
 */
#include "link/transport/link_host.h"

void LinkHost::log(char level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(level, fmt, ap);
    va_end(ap);
}
