/*
 * Fills SysError records, either with a code and a formatted reason or with a system number and
 * its text as "0x<hex> - <message>".
 */
#include "platform/sys_error.h"

#include <cstdarg>
#include <cstdio>

void sys_error_text(char *buffer, size_t size, int number) {
    snprintf(buffer, size, "0x%X - %s", static_cast<unsigned>(number), sys_strerror(number));
}

void SysError::set(int number, const char *fmt, ...) {
    code = number;
    va_list ap;
    va_start(ap, fmt);
    // A reason longer than the buffer is cut short to fit it.
    vsnprintf(reason, sizeof reason, fmt, ap);
    va_end(ap);
}

void SysError::set_system(int number) {
    code = number;
    sys_error_text(reason, sizeof reason, number);
}
