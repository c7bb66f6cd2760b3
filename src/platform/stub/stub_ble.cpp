// No BLE layer on this system: every operation reports that nothing can be connected.
#include "platform/ble.h"

// Reports no BLE support. The other calls answer as if initialisation never succeeded, so ble_open
// reports not initialised and ble_write reports not connected.
bool ble_supported() {
    return false;
}

const char *ble_platform_name() {
    return nullptr;
}

// Initialisation always fails with no adapter, so no later call ever sees a connection.
int ble_init() {
    return BLE_ERR_NO_ADAPTER;
}

void ble_deinit() {}
void ble_set_data_callback(ble_data_callback_t, void *) {}
void ble_set_connect_callback(ble_connect_callback_t) {}
void ble_set_write_callback(ble_write_callback_t) {}

int ble_open(const char *, uint32_t) {
    return BLE_ERR_NOT_INITIALISED;
}

// Closing succeeds because nothing was ever opened.
int ble_close() {
    return BLE_OK;
}

int ble_write(const uint8_t *, uint16_t) {
    return BLE_ERR_NOT_CONNECTED;
}

int ble_get_state() {
    return BLE_STATE_IDLE;
}

bool ble_is_powered() {
    return false;
}

int ble_get_device_name(char *buffer, uint16_t size) {
    // The buffer is cleared only when it exists and has room, so a caller that reads it after the
    // error finds an empty name.
    if (buffer && size) buffer[0] = '\0';
    return BLE_ERR_NOT_CONNECTED;
}

uint32_t ble_scan_devices(ble_scan_entry_t *, uint32_t, uint32_t) {
    // No devices are ever found, and the entry array is left untouched.
    return 0;
}

void ble_set_resolve_wait_ms(uint32_t) {}

uint32_t ble_reconnect_checks() {
    return 0;
}

void ble_set_reconnect_checks(uint32_t) {}
