// Socket creation shared by the TCP and UDP files.
#pragma once

#include "platform/socket.h"

// An IPv4 socket of the type, not inherited by child processes, holding one start of the
// socket layer; SOCK_NONE with the reason in sys_last_error().
sock_t windows_socket_create(int type, int protocol);
