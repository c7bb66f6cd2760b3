// Boot-loader packets: an 18-byte header, a CRC-32 and up to 1,024 data bytes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t BOOT_HEADER_SIZE = 18;
constexpr uint32_t BOOT_DATA_MAX = 1024;
constexpr uint32_t BOOT_PACKET_MAX = BOOT_HEADER_SIZE + BOOT_DATA_MAX;
// The header's CRC field; the CRC covers the packet without these 4 bytes.
constexpr uint32_t BOOT_CRC_OFFSET = 14;
// A stream answer's result is one more than the packet's size (its data length + 19);
// callers read only its sign.
constexpr int32_t BOOT_STREAM_RESULT_EXTRA = 1;

// The application image: 448 blocks written from this flash address on.
constexpr uint32_t BOOT_IMAGE_SIZE = 0x70000;
constexpr uint32_t BOOT_FLASH_ADDRESS = 0x8000;

// Boot-loader types: the device family, which decides the transport. A device type t has
// the boot type BOOT_TYPE_BASE + t.
constexpr uint16_t BOOT_TYPE_BASE = 0xFF00;
enum : uint16_t {
    BOOT_TYPE_UDP1 = 0xFF01,
    BOOT_TYPE_UDP2 = 0xFF02,
    BOOT_TYPE_TCP4 = 0xFF04,
    BOOT_TYPE_TCP5 = 0xFF05,
    BOOT_TYPE_NONE6 = 0xFF06,
    BOOT_TYPE_TCPA = 0xFF0A,
};

enum : uint16_t {
    BOOT_CMD_START_PROG = 1,
    BOOT_CMD_WRITE = 2,
    BOOT_CMD_ABOUT = 3,
    BOOT_CMD_GET_SN = 5,
    BOOT_CMD_START_APP = 9,
};

// Boot results: 0 or a count for success; a non-zero device status s gives s - 101.
enum : int32_t {
    BOOT_STATUS_BASE = 101,
    BOOT_ERR_CRC = -68,
    BOOT_ERR_NO_ANSWER = -70,
    BOOT_ERR_SEND = -71,
    BOOT_ERR_TYPE = -74,
    BOOT_ERR_NO_TRANSPORT = -98,
};

// The result of a non-zero device status: status - 101 for 1..100; larger statuses, which
// would come out as success, give -101.
inline int32_t boot_status_result(uint32_t status) {
    return status <= 100 ? static_cast<int32_t>(status) - BOOT_STATUS_BASE : -BOOT_STATUS_BASE;
}

// A device status that still means success for a block write, with the next address.
constexpr uint32_t BOOT_STATUS_NEXT_ADDRESS = 13;

inline bool boot_type_is_udp(uint16_t type) {
    return type == BOOT_TYPE_UDP1 || type == BOOT_TYPE_UDP2;
}
inline bool boot_type_is_tcp(uint16_t type) {
    return type == BOOT_TYPE_TCP4 || type == BOOT_TYPE_TCP5 || type == BOOT_TYPE_TCPA;
}

struct boot_header_t {
    uint16_t type;
    uint16_t cmd;
    uint16_t length; // data bytes
    uint32_t address;
    uint32_t status;
    uint32_t crc;
};

// Reads the header fields of a packet of at least BOOT_HEADER_SIZE bytes.
boot_header_t boot_read_header(const uint8_t *packet);
// Writes the header fields (the CRC field left as it is).
void boot_write_header(uint8_t *packet, const boot_header_t &h);
// CRC-32 over the first `size` bytes without the CRC field.
uint32_t boot_packet_crc(const uint8_t *packet, uint32_t size);
// Fills the CRC field of a packet of BOOT_HEADER_SIZE + its data length bytes; returns that size.
uint32_t boot_seal(uint8_t *packet);

// What received bytes are as one packet; matching it to a request is the client's.
enum boot_packet_check_t {
    BOOT_PACKET_OK,
    BOOT_PACKET_MALFORMED, // too short or long, or its length field disagrees with its size
    BOOT_PACKET_BAD_CRC,
};
// *calc gets the computed CRC when the bytes got as far as the CRC check.
boot_packet_check_t boot_check_packet(const uint8_t *d, size_t size, uint32_t *calc);
