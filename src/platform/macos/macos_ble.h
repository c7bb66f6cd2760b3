// The CoreBluetooth layer: one process-wide BLEManager, reached through these functions.
#pragma once

#include "platform/ble.h"

#include <cstdint>

// Result codes of this layer (0 is success).
constexpr int BLE_MACOS_ERR_NOT_POWERED = 1;     // open: no manager, state unknown or not on
constexpr int BLE_MACOS_ERR_CONNECT = 4;         // connecting failed; no reconnect after pairing
constexpr int BLE_MACOS_ERR_SERVICES = 5;        // service discovery failed
constexpr int BLE_MACOS_ERR_CHARACTERISTICS = 6; // characteristics missing; write without TX
constexpr int BLE_MACOS_ERR_WRITE = 7;           // a chunk's write completed with an error
constexpr int BLE_MACOS_ERR_TIMEOUT = 8;         // open or a chunk's completion not in time
constexpr int BLE_MACOS_ERR_NOT_READY = 9;       // write or name without a connection

int ble_macos_init();
void ble_macos_deinit();
void ble_macos_set_connect_callback(ble_connect_callback_t cb);
void ble_macos_set_write_callback(ble_write_callback_t cb);
void ble_macos_set_data_callback(ble_data_callback_t cb, void *context);
int ble_macos_open(const char *name_prefix, uint32_t timeout_ms);
int ble_macos_close();
int ble_macos_write(const uint8_t *data, uint16_t len);
int ble_macos_get_state();
bool ble_macos_is_powered();
int ble_macos_get_device_name(char *buffer, uint16_t size);
uint32_t ble_macos_scan_devices(ble_scan_entry_t *entries, uint32_t max, uint32_t scan_ms);
// How long an open waits for a found device's pairing and service discovery (60000 ms).
void ble_macos_set_resolve_wait_ms(uint32_t ms);
