// How many records one write or ioctl command can carry: the link never reads more of a
// caller's array than these allow.
#pragma once

#include <cstdint>

constexpr uint32_t WRITE_PAYLOAD_MAX = 6000;
constexpr uint32_t WRITE_HEADER = 8;
constexpr uint32_t TX_RECORD_MIN = 16; // record header and the smallest padded data
constexpr uint32_t MAX_WRITE_RECORDS = (WRITE_PAYLOAD_MAX - WRITE_HEADER) / TX_RECORD_MIN; // 374

constexpr uint32_t IOCTL_PAYLOAD_MAX = 6000;
constexpr uint32_t IOCTL_HEADER = 8; // channel u16, ioctl u16, count u32
constexpr uint32_t CONFIG_PAIR = 8;
constexpr uint32_t PARAM_RECORD = 12;
constexpr uint32_t MAX_CONFIG_PAIRS = (IOCTL_PAYLOAD_MAX - IOCTL_HEADER) / CONFIG_PAIR;   // 749
constexpr uint32_t MAX_PARAM_RECORDS = (IOCTL_PAYLOAD_MAX - IOCTL_HEADER) / PARAM_RECORD; // 499
constexpr uint32_t MAX_BYTE_ARRAY = IOCTL_PAYLOAD_MAX - IOCTL_HEADER;                     // 5992
