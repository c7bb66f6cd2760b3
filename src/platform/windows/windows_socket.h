// Socket creation shared by the TCP and UDP files.
#pragma once

#include "platform/socket.h"
#include "platform/windows/windows_api.h"

// The address ipv4 (network byte order):port.
sockaddr_in windows_ipv4_address(uint32_t ipv4, uint16_t port);

// An IPv4 socket of the type, not inherited by child processes, holding one start of the
// socket layer; SOCK_NONE with the reason in sys_last_error().
sock_t windows_socket_create(int type, int protocol);
