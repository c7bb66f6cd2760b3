// Opening a device: a direct link, or a relay's TLS link with its select and redirects.
#pragma once

#include <cstdint>

// The lowest free slot becomes the device identifier once the link is open.
int32_t open_device(const char *name, uint32_t *pDeviceID);
