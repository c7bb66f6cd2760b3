// BLE link to one VCI per process: find it by its advertised name, connect, receive its
// notifications (handed with the context given for them), write to it. Linux talks to BlueZ over
// D-Bus, macOS uses CoreBluetooth; Windows has a stub.
#pragma once

#include <cstdint>

// Result codes (0 is success).
constexpr int BLE_OK = 0;
constexpr int BLE_ERR_NOT_POWERED = 1;     // open
constexpr int BLE_ERR_NOT_INITIALISED = 2; // open
constexpr int BLE_ERR_NOT_FOUND = 3;       // open: no device with the name prefix in time
constexpr int BLE_ERR_CONNECT = 4;         // open: the connect request failed
constexpr int BLE_ERR_NOT_CONNECTED = 5;   // write, get device name
constexpr int BLE_ERR_NOT_RESOLVED = 6;    // open: services not resolved in time
constexpr int BLE_ERR_CHARACTERISTICS = 7; // open: missing or notifications refused; write
constexpr int BLE_ERR_WRITE = 8;           // write: a chunk failed
constexpr int BLE_ERR_BUS = 9;             // init: no system bus; open: discovery failed
constexpr int BLE_ERR_NO_ADAPTER = 10;     // init

// Connection states.
constexpr int BLE_STATE_IDLE = 0;
constexpr int BLE_STATE_SEARCHING = 1;
constexpr int BLE_STATE_CONNECTING = 2;
constexpr int BLE_STATE_RESOLVED = 3;
constexpr int BLE_STATE_READY = 4;

// Default write chunk when the characteristic reports no usable MTU.
constexpr uint16_t BLE_DEFAULT_CHUNK = 182;

struct ble_scan_entry_t {
    char name[64];
    int8_t rssi; // dBm; -100 when unknown
};

// Runs on the receive thread with the context set with it and each notification's bytes; it
// must copy them.
using ble_data_callback_t = void (*)(void *context, const uint8_t *data, uint16_t len);
using ble_connect_callback_t = void (*)(int state, int error);
using ble_write_callback_t = void (*)(int result);

// False where there is no BLE at all (the link refuses BLE devices there).
bool ble_supported();
// The system's name in the scan's log line ("Linux"); NULL where there is no BLE.
const char *ble_platform_name();

int ble_init();
void ble_deinit();
// Once it returns, no notification reaches the callback set before.
void ble_set_data_callback(ble_data_callback_t cb, void *context);
void ble_set_connect_callback(ble_connect_callback_t cb);
void ble_set_write_callback(ble_write_callback_t cb);
// Searches up to search_ms for a device whose name begins with name_prefix, connects and
// subscribes; 0 once ready.
int ble_open(const char *name_prefix, uint32_t search_ms);
int ble_close();
int ble_write(const uint8_t *data, uint16_t len);
int ble_get_state();
bool ble_is_powered();
// 0 and the device's name cut to size - 1, or BLE_ERR_NOT_CONNECTED and "".
int ble_get_device_name(char *buffer, uint16_t size);
// Fills up to max entries with VCIs seen within scan_ms; returns the count.
uint32_t ble_scan_devices(ble_scan_entry_t *entries, uint32_t max, uint32_t scan_ms);

// True for a VCI's advertised name: 'C', 'N', 'S' or 'X', then one or more decimal digits.
bool is_velkaro_device_name(const char *name);

// How long an open waits for the services of a connected device (60000 ms); tests shorten it.
void ble_set_resolve_wait_ms(uint32_t ms);
// Where a device may drop the link once after pairing (macOS): how many times, 500 ms apart,
// an open whose first open command went unanswered checks for the link to be ready again.
// 0 where the layer needs no such wait; tests set it where the layer has none.
uint32_t ble_reconnect_checks();
void ble_set_reconnect_checks(uint32_t checks);
