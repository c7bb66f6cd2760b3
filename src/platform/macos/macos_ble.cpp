// The BLE contract on macOS: the CoreBluetooth layer.
#include "platform/macos/macos_ble.h"

#include <atomic>

namespace {

// A device may drop the link once after pairing; an open then waits up to 20 x 500 ms.
std::atomic<uint32_t> g_reconnect_checks{20};

} // namespace

// Always true on this platform; whether the radio is on is asked separately through
// ble_is_powered.
bool ble_supported() {
    return true;
}

const char *ble_platform_name() {
    return "macOS";
}

// Each of these ble_ functions forwards unchanged to its ble_macos_ counterpart, so their results
// are the BLE_MACOS_ERR codes or 0.
int ble_init() {
    return ble_macos_init();
}

void ble_deinit() {
    ble_macos_deinit();
}

void ble_set_data_callback(ble_data_callback_t cb, void *context) {
    ble_macos_set_data_callback(cb, context);
}

void ble_set_connect_callback(ble_connect_callback_t cb) {
    ble_macos_set_connect_callback(cb);
}

void ble_set_write_callback(ble_write_callback_t cb) {
    ble_macos_set_write_callback(cb);
}

// search_ms becomes the CoreBluetooth layer's timeout_ms.
int ble_open(const char *name_prefix, uint32_t search_ms) {
    return ble_macos_open(name_prefix, search_ms);
}

int ble_close() {
    return ble_macos_close();
}

int ble_write(const uint8_t *data, uint16_t len) {
    return ble_macos_write(data, len);
}

int ble_get_state() {
    return ble_macos_get_state();
}

bool ble_is_powered() {
    return ble_macos_is_powered();
}

int ble_get_device_name(char *buffer, uint16_t size) {
    return ble_macos_get_device_name(buffer, size);
}

uint32_t ble_scan_devices(ble_scan_entry_t *entries, uint32_t max, uint32_t scan_ms) {
    return ble_macos_scan_devices(entries, max, scan_ms);
}

// Sets the wait for pairing and service discovery, 60000 ms unless changed.
void ble_set_resolve_wait_ms(uint32_t ms) {
    ble_macos_set_resolve_wait_ms(ms);
}

// Atomic, so another thread may change the count at any time; it starts at 20, and no range is
// enforced.
uint32_t ble_reconnect_checks() {
    return g_reconnect_checks.load();
}

void ble_set_reconnect_checks(uint32_t checks) {
    g_reconnect_checks.store(checks);
}
