// The kinds of link a VCI is reached by, one row each: read by device names, the
// configuration, the scan and the link (which joins each row to its transport's open).
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint8_t {
    DEV_TYPE_LAN = 1,
    DEV_TYPE_BLUETOOTH_MAC = 2,
    DEV_TYPE_BLUETOOTH_UUID = 3,
    DEV_TYPE_SERIAL = 5,
};

// The letters of device names ("<prefix>;<letter><address>") and of the configuration's
// interface "type".
constexpr char LINK_TCP = 'n';
constexpr char LINK_BLE = 'b';
constexpr char LINK_BLE_MAC = 'm';
constexpr char LINK_BLE_UUID = 'u';
constexpr char LINK_SERIAL = 'c';
constexpr char LINK_RELAY = 'h';

struct LinkKind {
    enum Address : uint8_t { ADDRESS_NONE, ADDRESS_IP, ADDRESS_NAME }; // the configuration's field

    char letter;
    uint8_t dev_type;
    bool direct;         // a direct device name may use the letter
    bool wireless;       // reported as wireless by the scan
    Address address;     // where the configuration keeps the interface's address
    size_t name_max;     // address characters a device name keeps; 0: as given
    uint32_t timeout_ms; // the link's exchange time-out
};

constexpr LinkKind LINK_KINDS[] = {
    {LINK_TCP, DEV_TYPE_LAN, true, false, LinkKind::ADDRESS_IP, 16, 1000},
    {LINK_BLE, DEV_TYPE_BLUETOOTH_MAC, true, true, LinkKind::ADDRESS_NAME, 0, 1000},
    {LINK_BLE_MAC, DEV_TYPE_BLUETOOTH_MAC, true, true, LinkKind::ADDRESS_NONE, 18, 1000},
    {LINK_BLE_UUID, DEV_TYPE_BLUETOOTH_UUID, true, true, LinkKind::ADDRESS_NONE, 0, 1000},
    {LINK_SERIAL, DEV_TYPE_SERIAL, true, false, LinkKind::ADDRESS_NAME, 0, 2000},
    {LINK_RELAY, DEV_TYPE_LAN, false, false, LinkKind::ADDRESS_IP, 0, 1000},
};

// The row of a letter; nullptr for none.
constexpr const LinkKind *link_kind(char letter) {
    for (const LinkKind &k : LINK_KINDS)
        if (k.letter == letter) return &k;
    return nullptr;
}

// The first row of a device type; nullptr for none.
constexpr const LinkKind *link_kind_of_type(uint8_t dev_type) {
    for (const LinkKind &k : LINK_KINDS)
        if (k.dev_type == dev_type) return &k;
    return nullptr;
}
