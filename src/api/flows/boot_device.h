// Boot-loader flows: entering the boot loader, asking it about itself, flashing an image.
#pragma once

#include <cstdint>

#include <j2534vk/j2534vk.h>

int32_t start_boot_device(uint32_t device_id);
int32_t boot_about_device(uint32_t *version, uint32_t *sn);
int32_t boot_write_flash_device(const char *image, boot_progress_cb progress, void *context);
// A boot link in a registry slot, found through the latched relay or the configuration:
// the slot in *device_id, the boot type in *boot_type (may be NULL).
int32_t boot_connect_device_internal(uint32_t *device_id, uint16_t *boot_type);
// Attaches the boot protocol of `type` to an open device's link (J2534_com::boot_open).
int32_t boot_open_device(uint32_t device_id, uint16_t type, const char *host);
