/*
 * Builds a list of reachable VCIs in shared state guarded by one mutex, then hands it out one
 * record per call. A scan clears the list and the record of tried addresses. It then adds the
 * slots open in this process as in use, probes the TCP addresses from the configuration and the
 * default list, and finally adds BLE advertisers with a signal quality taken from their level.
 * Every address tried goes into s_probed_addresses, so later stages skip it, and add_found_device
 * also rejects a name it already holds. get_next_device walks the list with s_found_index until
 * the next scan resets it.
 */
#include "api/flows/j2534_scan.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "api/process_state.h"
#include "api/registry.h"
#include "common/link_kinds.h"
#include "config/j2534_config.h"
#include "link/j2534_com.h"
#include "link/transport/tcp.h"
#include "log/j2534_log.h"
#include "platform/ble.h"
#include "platform/resolve.h"
#include "platform/socket.h"

namespace {

constexpr const char *TAG = "pt_scan";
// Probed in scan_default_ips only when no earlier stage of the same scan has already tried them.
constexpr const char *DEFAULT_IPS[] = {"192.168.1.3", "192.168.12.3"};
// Longest wait for one TCP connect, so each silent address can add up to two seconds to a scan.
constexpr uint32_t PROBE_WAIT_MS = 2000;
// Size of the local BLE result array; the scan's count is clamped to it.
constexpr uint32_t BLE_SCAN_MAX = 16;
constexpr uint32_t BLE_SCAN_MS = 3000;

// DeviceAvailable values: slots open in this process are reported IN_USE, everything else
// AVAILABLE.
constexpr uint32_t AVAILABLE = 1;
constexpr uint32_t IN_USE = 2;
constexpr uint32_t FW_COMPATIBLE = 1;
// DeviceConnectMedia values: BLE and wireless link letters give MEDIA_WIRELESS, TCP probes give
// MEDIA_WIRED.
constexpr uint32_t MEDIA_WIRELESS = 1;
constexpr uint32_t MEDIA_WIRED = 2;

// Held for the whole of scan_device and get_next_device, so a walk through the results never sees
// a scan half done.
std::mutex s_scan_mutex;
pt_device_t s_found_devices[SCAN_MAX_FOUND];
// Number of filled records in s_found_devices; a record is counted only after all its fields are
// written.
std::atomic<uint32_t> s_found_count{0};
// Position of the next record get_next_device returns; reset to 0 by every scan.
uint32_t s_found_index = 0;
// Stays true after the first scan, so an empty later scan reports "no devices found" rather than
// "no scan performed".
bool s_scan_performed = false;
// Addresses and BLE names already tried in the current scan, compared as exact text.
std::vector<std::string> s_probed_addresses;

bool is_probed(const char *address) {
    for (const std::string &a : s_probed_addresses)
        if (a == address) return true;
    return false;
}

// Adds the device "vk0;<letter><address>"; false when the list is full or holds it already.
bool add_found_device(const char *address, char letter, bool wireless, bool in_use) {
    uint32_t count = s_found_count.load();
    if (count >= SCAN_MAX_FOUND) {
        log_line(0, 'W', TAG, "add_found_device: max devices reached\n");
        return false;
    }
    char name[sizeof s_found_devices[0].DeviceName];
    snprintf(name, sizeof name, "vk0;%c%s", letter, address);
    // The duplicate check compares the full name, so one address seen under two link letters
    // yields two records.
    for (uint32_t i = 0; i < count; ++i) {
        if (strcmp(s_found_devices[i].DeviceName, name) == 0) {
            log_line(0, 'D', TAG, "add_found_device: duplicate %s\n", name);
            return false;
        }
    }
    pt_device_t &d = s_found_devices[count];
    memcpy(d.DeviceName, name, sizeof name);
    d.DeviceAvailable = in_use ? IN_USE : AVAILABLE;
    d.DeviceDLLFWStatus = FW_COMPATIBLE;
    d.DeviceConnectMedia = wireless ? MEDIA_WIRELESS : MEDIA_WIRED;
    // Defaults for a wired or opened device; scan_ble_devices overwrites quality and strength from
    // the measured level.
    d.DeviceConnectSpeed = 0;
    d.DeviceSignalQuality = 100;
    d.DeviceSignalStrength = 100;
    s_found_count.store(count + 1);
    log_line(0, 'I', TAG, "add_found_device: added %s (total: %u)\n", name, count + 1);
    return true;
}

// 0 when something accepts TCP connections at address:port; the connection is reset at once.
int32_t tcp_probe(const char *address, uint16_t port) {
    sock_probe_t result;
    SysError error;
    {
        SockOwner s(sock_tcp_create());
        if (s.get() == SOCK_NONE || !sock_set_probe_mode(s.get()))
            return set_last_error_global("tcp_probe: socket create failed for %s", address);
        uint32_t ipv4 = 0;
        if (!resolve_ipv4(address, &ipv4))
            return set_last_error_global("tcp_probe: cannot resolve %s", address);
        log_write_pending(); // the lines so far are on disk before the wait
        result = sock_probe_connect(s.get(), ipv4, port, PROBE_WAIT_MS, &error);
    }
    // Only a completed connection counts as found; a timeout, an error, a refusal or a probe that
    // never started all give ERR_DEVICE_NOT_CONNECTED.
    switch (result) {
    case SOCK_PROBE_CONNECTED:
        log_line(0, 'I', TAG, "tcp_probe: device found at %s\n", address);
        return STATUS_NOERROR;
    case SOCK_PROBE_TIMEOUT:
        log_line(0, 'D', TAG, "tcp_probe: connect timeout for %s\n", address);
        break;
    case SOCK_PROBE_EXCEPTION:
        log_line(0, 'D', TAG, "tcp_probe: connect error for %s\n", address);
        break;
    case SOCK_PROBE_REFUSED:
        log_line(0, 'D', TAG, "tcp_probe: socket error %d for %s\n", error.code, address);
        break;
    case SOCK_PROBE_NOT_STARTED:
        break;
    }
    return ERR_DEVICE_NOT_CONNECTED;
}

// Records a network address as probed, probes it and adds it when a VCI answers.
void probe_and_add(const char *address) {
    // Recorded before the probe, so an address that fails is not tried again by a later stage of
    // the same scan.
    s_probed_addresses.emplace_back(address);
    if (tcp_probe(address, VCI_TCP_PORT) == STATUS_NOERROR)
        add_found_device(address, LINK_TCP, false, false);
}

bool is_wireless_link(char letter) {
    const LinkKind *kind = link_kind(letter);
    return kind && kind->wireless;
}

void scan_opened_devices() {
    log_line(0, 'I', TAG, "scan_opened_devices: checking %d slots\n",
             static_cast<int>(MAX_DEVICES));
    // get_opened_device_link returns false for slots that are not open or were opened without a
    // link letter, and those slots are skipped.
    for (uint32_t slot = 0; slot < MAX_DEVICES; ++slot) {
        char letter = 0;
        char address[80];
        if (!get_opened_device_link(slot, &letter, address, sizeof address) || !address[0])
            continue;
        add_found_device(address, letter, is_wireless_link(letter), true);
        // The slot's name is its address, so recording it keeps the configuration and default
        // stages from probing a device already open here.
        s_probed_addresses.emplace_back(address);
    }
}

void scan_config_devices() {
    j2534_config_t cfg;
    if (j2534_config_load(&cfg) != 0) {
        log_line(0, 'W', TAG, "scan_config_devices: failed to load config\n");
        return;
    }
    log_line(0, 'I', TAG, "scan_config_devices: checking %d devices from config\n",
             cfg.device_count);
    // Both bounds apply, so a device or interface count in the loaded configuration larger than
    // its array is cut to the array size.
    for (int32_t i = 0; i < cfg.device_count && i < J2534_CONFIG_MAX_DEVICES; ++i) {
        const j2534_device_t &dev = cfg.devices[i];
        for (int32_t k = 0; k < dev.interface_count && k < J2534_CONFIG_MAX_INTERFACES; ++k) {
            const j2534_interface_t &itf = dev.interfaces[k];
            // BLE entries from the configuration are only logged; BLE records come from the live
            // scan in scan_ble_devices.
            if (itf.type == LINK_BLE) {
                log_line(0, 'D', TAG, "scan_config_devices: BLE device %s (%s)\n", dev.sn,
                         itf.device_name);
            } else if (itf.type == LINK_TCP && itf.ip[0]) {
                // Interfaces with an empty IP are skipped by the condition above.
                if (is_probed(itf.ip))
                    log_line(0, 'D', TAG, "scan_config_devices: already probed %s\n", itf.ip);
                else
                    probe_and_add(itf.ip);
            }
        }
    }
}

void scan_default_ips() {
    log_line(0, 'I', TAG, "scan_default_ips: checking %d default IPs\n",
             static_cast<int>(sizeof DEFAULT_IPS / sizeof DEFAULT_IPS[0]));
    for (const char *ip : DEFAULT_IPS) {
        if (is_probed(ip))
            log_line(0, 'D', TAG, "scan_default_ips: already probed %s\n", ip);
        else
            probe_and_add(ip);
    }
}

void scan_ble_devices() {
    const char *system = ble_platform_name();
    if (!system) {
        log_line(0, 'D', TAG, "scan_ble_devices: BLE not supported on this platform\n");
        return;
    }
    log_line(0, 'I', TAG, "scan_ble_devices: starting %s BLE scan\n", system);
    ble_scan_entry_t entries[BLE_SCAN_MAX];
    log_write_pending(); // the lines so far are on disk before the wait
    uint32_t n = ble_scan_devices(entries, BLE_SCAN_MAX, BLE_SCAN_MS);
    // Clamped so a count larger than the array never indexes past entries.
    if (n > BLE_SCAN_MAX) n = BLE_SCAN_MAX;
    log_line(0, 'I', TAG, "scan_ble_devices: found %u BLE devices\n", n);
    for (uint32_t i = 0; i < n; ++i) {
        ble_scan_entry_t &e = entries[i];
        // Forces a terminator, so the name can be compared and copied as a C string.
        e.name[sizeof e.name - 1] = 0;
        if (is_probed(e.name)) {
            log_line(0, 'D', TAG, "scan_ble_devices: already probed %s\n", e.name);
            continue;
        }
        s_probed_addresses.emplace_back(e.name);
        // add_found_device returns true only when it appended, so the new record is the last one,
        // at s_found_count - 1.
        if (add_found_device(e.name, LINK_BLE, true, false)) {
            pt_device_t &d = s_found_devices[s_found_count.load() - 1];
            d.DeviceSignalQuality = d.DeviceSignalStrength = scan_signal_quality(e.rssi);
        }
    }
}

} // namespace

// Maps a level in dBm onto five steps: -45 gives 100, -60 gives 75, -80 gives 50, -90 gives 25 and
// -101 gives 0.
uint32_t scan_signal_quality(int8_t rssi) {
    if (rssi >= -50) return 100;
    if (rssi >= -70) return 75;
    if (rssi >= -85) return 50;
    if (rssi >= -100) return 25;
    return 0;
}

int32_t scan_device(uint32_t *count) {
    std::lock_guard<std::mutex> lock(s_scan_mutex);
    log_line(0, 'I', TAG, "scan_device: starting scan\n");
    if (!count) {
        log_line(0, 'E', TAG, "scan_device: ERR_NULL_PARAMETER\n");
        return ERR_NULL_PARAMETER;
    }
    // All results of the previous scan are dropped under the lock; zeroing the records keeps stale
    // names out of the duplicate check.
    s_found_count.store(0);
    s_found_index = 0;
    s_probed_addresses.clear();
    memset(s_found_devices, 0, sizeof s_found_devices);

    // Open devices go first, so they are marked in use and their addresses are skipped by the
    // probing stages that follow.
    scan_opened_devices();
    scan_config_devices();
    scan_default_ips();
    scan_ble_devices();

    s_scan_performed = true;
    uint32_t found = s_found_count.load();
    *count = found;
    log_line(0, 'I', TAG, "scan_device: found %u devices\n", found);
    return STATUS_NOERROR;
}

int32_t get_next_device(pt_device_t *device) {
    std::lock_guard<std::mutex> lock(s_scan_mutex);
    if (!device) {
        log_line(0, 'E', TAG, "get_next_device: ERR_NULL_PARAMETER\n");
        return ERR_NULL_PARAMETER;
    }
    if (!s_scan_performed) {
        log_line(0, 'E', TAG, "get_next_device: ERR_BUFFER_EMPTY (no scan performed)\n");
        return ERR_BUFFER_EMPTY;
    }
    uint32_t count = s_found_count.load();
    if (count == 0) {
        log_line(0, 'D', TAG, "get_next_device: ERR_BUFFER_EMPTY (no devices found)\n");
        return ERR_BUFFER_EMPTY;
    }
    // Once every record has been returned, each further call fails until another scan resets the
    // index.
    if (s_found_index >= count) {
        log_line(0, 'D', TAG, "get_next_device: ERR_EXCEEDED_LIMIT (all devices returned)\n");
        return ERR_EXCEEDED_LIMIT;
    }
    *device = s_found_devices[s_found_index++];
    log_line(0, 'D', TAG, "get_next_device: returned device %u/%u: %s\n", s_found_index, count,
             device->DeviceName);
    return STATUS_NOERROR;
}
