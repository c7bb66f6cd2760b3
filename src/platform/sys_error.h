// System error numbers and their texts.
#pragma once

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
