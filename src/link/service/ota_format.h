// The update file's header and the answers to the update commands, as pure parsers.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t OTA_HEADER_SIZE = 12;

struct ota_header_t {
    uint32_t devs;
    uint32_t ota0;
    uint32_t ota1;
};

// The three section sizes from the first 12 bytes; false when fewer bytes are given.
bool ota_header_read(const uint8_t *bytes, size_t len, ota_header_t *out);
// Whether the header and its three sections fit in a file of file_size bytes. Summed in 64
// bits, so sizes that wrap around in 32 bits do not pass.
bool ota_header_fits(const ota_header_t &h, uint64_t file_size);

// Why an update file is refused; nullptr when its header checks pass.
const char *ota_file_problem(const uint8_t *head, size_t head_len, uint64_t file_size);

struct ota_begin_response_t {
    uint8_t status;
    uint16_t chunk;
    uint16_t total;
    uint8_t slot;
};

struct ota_data_response_t {
    uint8_t status;
    uint16_t value;
};

struct ota_end_response_t {
    uint8_t status;
};

struct ota_abort_response_t {
    uint8_t status;
};

// Answer parsers: false when the answer is shorter than its record's minimum (6, 3, 1, 1
// bytes). len is the received length; only min(len, capacity) bytes are read.
bool ota_parse_begin(const uint8_t *answer, uint32_t len, ota_begin_response_t *out);
bool ota_parse_data(const uint8_t *answer, uint32_t len, ota_data_response_t *out);
bool ota_parse_status(const uint8_t *answer, uint32_t len, uint8_t *status);

// Results of the update operations.
enum : int32_t {
    OTA_ERR_FILE = -500,   // cannot open the file or read a chunk
    OTA_ERR_HEADER = -501, // file too small, header unreadable, sizes beyond the file
    OTA_ERR_LINK = -502,   // transport failure, answer too short, TCP connect failed
    OTA_ERR_BEGIN = -503,  // OTA_BEGIN refused
    OTA_ERR_DATA = -504,   // OTA_DATA refused
    OTA_ERR_END = -505,    // OTA_END refused
    OTA_ERR_CRC = -506,    // OTA_DATA answered with a CRC error
    OTA_ERR_DEVICE = -508, // no open device with that identifier
    OTA_ERR_ALLOC = -509,  // no memory for the chunk buffer
};

// Status of an answer to a chunk: accepted, or the chunk's CRC did not match.
enum : uint8_t { OTA_OK = 0, OTA_CRC_ERROR = 1 };
