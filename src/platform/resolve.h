// IPv4 address resolution (implemented by the platform layer).
#pragma once

#include <cstdint>

// Fills *addr (network byte order) from a dotted address or a host name; IPv4 only.
bool resolve_ipv4(const char *host, uint32_t *addr);
