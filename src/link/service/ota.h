// The firmware update commands over a link's exchange: 0 or a negative update result.
#pragma once

#include <cstdint>

#include "link/service/ota_format.h"

class J2534_com;
class LinkHost;

int32_t ota_begin(J2534_com &link, uint32_t devs, uint32_t ota0, uint32_t ota1,
                  ota_begin_response_t *answer);
int32_t ota_data(J2534_com &link, uint16_t sequence, const uint8_t *data, uint16_t length,
                 uint32_t crc, ota_data_response_t *answer);
int32_t ota_end(J2534_com &link, ota_end_response_t *answer);
int32_t ota_abort(J2534_com &link, ota_abort_response_t *answer);

// A TCP link straight to a VCI for an update, with no open command: a J2534 status.
int32_t ota_connect_tcp(LinkHost &link, const char *host, uint16_t port);
int32_t ota_disconnect_tcp(J2534_com &link);
