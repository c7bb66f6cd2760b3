// Per-OS piece of the POSIX socket layer (Linux and macOS files implement it).
#pragma once

// An IPv4 socket of the type (SOCK_STREAM, SOCK_DGRAM) that is closed on exec and whose
// sends to a closed peer fail with EPIPE rather than raise SIGPIPE; -1 on failure.
int posix_ipv4_socket(int type);
