// Service operations on open devices: firmware update and the VCI's configuration.
#pragma once

#include <cstdint>

#include <j2534vk/j2534vk.h>

#include "link/j2534_com.h"

// Firmware update over an open device; on success the device is closed. Results: 0 or a
// negative OTA_ERR_* value.
int32_t ota_update_device(uint32_t device_id, const char *path, ota_progress_cb progress,
                          void *context);
int32_t ota_abort_device(uint32_t device_id);
// Firmware update over a TCP connection of its own to host:port; no device is opened.
int32_t ota_update_by_ip(const char *host, uint16_t port, const char *path,
                         ota_progress_cb progress, void *context);
// The update after the link is up, through OTA_END: file checks, begin, chunks, end. Every
// failure after an accepted begin sends OTA_ABORT. `who` starts its log lines.
int32_t ota_stream_file(J2534_com &com, const char *who, const char *path, ota_progress_cb progress,
                        void *context);

int32_t config_read_device(uint32_t device_id, char *buffer, uint32_t size);
int32_t config_write_device(uint32_t device_id, const char *text);
// A successful reset or restart, a lost link included, closes the device.
int32_t config_reset_device(uint32_t device_id);
int32_t reboot_device(uint32_t device_id);
