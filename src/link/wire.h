// Little-endian put/get helpers and the message records of command payloads.
#pragma once

#include <cstdint>
#include <cstring>

#include <j2534vk/j2534vk.h>

#include "common/msg_records.h"

inline void put_u16le(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_u32le(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint16_t get_u16le(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t get_u32le(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Transmit record: ProtocolID, TxFlags, DataSize u16, ExtraDataIndex u16, the data.
constexpr uint32_t TX_RECORD_HEADER = 12;
// Receive frame: ProtocolID, RxStatus, Timestamp, DataSize u16, ExtraDataIndex u16, the data.
constexpr uint32_t RX_FRAME_HEADER = 16;

// Length of the data with its 1 to 4 fill bytes, as records in a list take it.
inline uint32_t padded_data_size(uint32_t data_size) {
    return (data_size & ~3u) + 4;
}

// Writes the header and DataSize data bytes of a transmit record (DataSize at most
// PT_MSG_DATA_SIZE); returns the bytes written. Fill bytes are the caller's.
// Out of line (frame.cpp): inlined after a caller's bound check on DataSize, the copy became
// a `rep movs`, slower than the C library's copy for a few bytes.
uint32_t put_tx_record(uint8_t *r, const MsgHead &m, const uint8_t *data);
inline uint32_t put_tx_record(uint8_t *r, const pt_msg_t &m) {
    return put_tx_record(r, MsgRecords(&m).head(0), m.Data);
}

// A receive frame's fields; its data follows the header.
struct rx_frame_t {
    uint32_t protocol_id;
    uint32_t rx_status;
    uint32_t timestamp;
    uint32_t data_size;
    uint32_t extra_data_index;
    const uint8_t *data;
};

// Reads the receive frame at f with `avail` bytes behind f. False when its header or data
// would reach past them or DataSize exceeds PT_MSG_DATA_SIZE (data_size is set then).
inline bool get_rx_frame(const uint8_t *f, uint32_t avail, rx_frame_t *out) {
    if (avail < RX_FRAME_HEADER) {
        out->data_size = 0;
        return false;
    }
    out->protocol_id = get_u32le(f);
    out->rx_status = get_u32le(f + 4);
    out->timestamp = get_u32le(f + 8);
    out->data_size = get_u16le(f + 12);
    out->extra_data_index = get_u16le(f + 14);
    out->data = f + RX_FRAME_HEADER;
    return out->data_size <= PT_MSG_DATA_SIZE && out->data_size <= avail - RX_FRAME_HEADER;
}
