/*
 * POSIX side of the system error calls: the last error is errno, and its text comes from strerror.
 */
#include "platform/sys_error.h"

#include <cerrno>
#include <cstring>

int sys_last_error() {
    return errno;
}

void sys_set_last_error(int number) {
    errno = number;
}

const char *sys_strerror(int number) {
    return strerror(number);
}

int sys_err_timed_out() {
    return ETIMEDOUT;
}

int sys_err_conn_reset() {
    return ECONNRESET;
}

// A receive under SO_RCVTIMEO reports EAGAIN or EWOULDBLOCK when it times out; ETIME also counts.
bool IsTimeOut() {
    int e = errno;
    return e == EAGAIN || e == EWOULDBLOCK || e == ETIME;
}
