// The virtual vehicle's records: the frames, messages, filters, periodic messages and
// channels the vehicle keeps and a test reads through the simulator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace vcisim {

// Receive status of a loopback echo (TX_DONE).
constexpr uint32_t RX_LOOPBACK = 0x08;

// A frame in a channel's receive queue, as a fetch returns it.
struct RxFrame {
    uint32_t protocol = 0;
    uint32_t rx_status = 0;
    uint32_t timestamp = 0; // microseconds since the simulator was made
    std::vector<uint8_t> data;
    uint16_t extra_data_index = 0;
};

// One message of a write request, as decoded.
struct TxMessage {
    uint32_t protocol = 0;
    uint32_t tx_flags = 0;
    uint16_t extra_data_index = 0;
    std::vector<uint8_t> data;
};

// A message filter as the 0x47 payload set it up. Pass and block filters compare the first
// mask_size bytes; flow-control filters compare the first 4 (the CAN identifier).
struct Filter {
    uint16_t id = 0;
    uint8_t type = 0; // 1 pass, 2 block, 3 flow control
    uint8_t mask_size = 0;
    uint32_t tx_flags = 0;
    std::array<uint8_t, 6> flow_control{}; // data area of the flow-control message
    std::array<uint8_t, 12> mask{};
    std::array<uint8_t, 12> pattern{};
};

struct Periodic {
    uint16_t id = 0;
    uint32_t tx_flags = 0;
    uint32_t interval_ms = 0;
    std::vector<uint8_t> data;
    uint64_t sent = 0; // transmissions so far
};

struct Channel {
    uint16_t number = 0;
    uint32_t protocol = 0;
    uint32_t flags = 0;
    uint32_t baud = 0;
    bool loopback = false;
    std::vector<Filter> filters;
    std::vector<Periodic> periodics;
    size_t rx_queued = 0; // frames waiting for a fetch
    // Every pair SET_CONFIG stored. GET_CONFIG reads DATA_RATE from baud and LOOPBACK from
    // loopback, which SET_CONFIG updates too.
    std::map<uint32_t, uint32_t> config;
    bool sw_can_high_speed = false; // SW_CAN_HS / SW_CAN_NS
};

// Snapshot of the virtual vehicle.
struct VehicleState {
    std::vector<Channel> channels;     // by channel number
    uint64_t fetches = 0;              // fetch requests answered
    std::vector<TxMessage> last_write; // every message of the last well-formed write

    const Channel *channel(uint16_t number) const {
        for (const Channel &c : channels)
            if (c.number == number) return &c;
        return nullptr;
    }
};

} // namespace vcisim
