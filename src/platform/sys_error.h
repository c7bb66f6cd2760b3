// System error numbers and their texts, and the one record a failure crosses the platform and
// transport boundary in.
#pragma once

#include <cstddef>

#include "common/printf_check.h"

// The calling thread's last system error number (sockets included).
int sys_last_error();
// The system's text for an error number.
const char *sys_strerror(int number);
// The platform's numbers for a connection that timed out and one the peer reset.
int sys_err_timed_out();
int sys_err_conn_reset();
// True when the last failed socket receive timed out or found no data.
bool IsTimeOut();
// Sets the calling thread's last system error number.
void sys_set_last_error(int number);
// "0x%X - %s": a system error number and the system's text for it.
void sys_error_text(char *buffer, size_t size, int number);

constexpr size_t SYS_ERROR_REASON_SIZE = 1024;

// A failure: its number as the failing layer documents it (a system error number; the serial
// layer's SERIAL_ERR_* codes, which are negative; the BLE layer's BLE_ERR_* codes, which are
// positive) and the text its caller shows or stores, whole. code 0 and "" when nothing failed.
struct SysError {
    int code = 0;
    char reason[SYS_ERROR_REASON_SIZE]; // only its start is cleared: records sit on hot paths

    SysError() { reason[0] = '\0'; }

    // code and a formatted reason.
    void set(int number, const char *fmt, ...) PRINTF_CHECK(3, 4);
    // A system error number as code, its sys_error_text as reason.
    void set_system(int number);
};
