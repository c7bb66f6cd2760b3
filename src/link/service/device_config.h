// The VCI's own configuration text, its factory reset and its restart, over a link's exchange.
#pragma once

#include <cstdint>

class J2534_com;

int32_t config_read(J2534_com &link, char *buffer, uint32_t size);
int32_t config_write(J2534_com &link, const char *text);
int32_t config_reset(J2534_com &link);
int32_t reboot(J2534_com &link);
