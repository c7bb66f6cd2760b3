// Device discovery: which VCIs are reachable now, handed out one record at a time.
#pragma once

#include <cstdint>

#include <j2534vk/j2534vk.h>

constexpr uint32_t SCAN_MAX_FOUND = 32;

// Runs one scan: the devices open here, the configuration's network interfaces, the default
// addresses, then BLE. STATUS_NOERROR with the number found, ERR_NULL_PARAMETER.
int32_t scan_device(uint32_t *count);
// The next record of the last scan: STATUS_NOERROR, ERR_NULL_PARAMETER, ERR_BUFFER_EMPTY (no
// scan yet or nothing found) or ERR_EXCEEDED_LIMIT (all handed out).
int32_t get_next_device(pt_device_t *device);
// Signal quality and strength (0 to 100) of a BLE signal level in dBm.
uint32_t scan_signal_quality(int8_t rssi);
