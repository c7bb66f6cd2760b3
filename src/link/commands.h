// Command codes of the frame protocol, in code order.
#pragma once

#include <cstdint>

enum : uint8_t {
    J2534_CMD_CONNECT = 0x41,
    J2534_CMD_DISCONNECT = 0x42,
    J2534_CMD_FETCH = 0x43,
    J2534_CMD_WRITE = 0x44,
    J2534_CMD_START_PERIODIC = 0x45,
    J2534_CMD_STOP_PERIODIC = 0x46,
    J2534_CMD_START_FILTER = 0x47,
    J2534_CMD_STOP_FILTER = 0x48,
    J2534_CMD_READ_VERSION = 0x49,
    J2534_CMD_IOCTL = 0x4A,
    J2534_CMD_START_BOOT = 0x4B,
    J2534_CMD_STATUS = 0x4C,
    J2534_CMD_SECACC = 0x4D,
    J2534_CMD_SET_VOLTAGE = 0x53,
    J2534_CMD_OPEN = 0x54,
    J2534_CMD_CLOSE = 0x55,
    J2534_CMD_QCONNECT = 0x56,
    J2534_CMD_READ_MARKS = 0x57,
    J2534_CMD_GET_LAST_ERROR = 0x5C,
    J2534_CMD_OTA_BEGIN = 0x5E, // the service commands start here
    J2534_CMD_OTA_DATA = 0x5F,
    J2534_CMD_OTA_END = 0x60,
    J2534_CMD_OTA_ABORT = 0x61,
    J2534_CMD_CONFIG_READ = 0x70,
    J2534_CMD_CONFIG_WRITE = 0x71,
    J2534_CMD_CONFIG_RESET = 0x72,
    J2534_CMD_REBOOT = 0x73,
    J2534_CMD_DEVHUB_SELECT = 0x7E,
};

// Service commands get no automatic last-error text and may answer with under 2 bytes.
constexpr uint8_t J2534_CMD_SERVICE_FIRST = J2534_CMD_OTA_BEGIN;
