// A channel's received frames, kept back to back in one byte buffer that grows to its
// high-water mark and is then reused: queuing and reading frames allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// A frame fetched from the VCI and not yet read by the host; its data follows it in the queue.
struct rx_cache_item_t {
    uint32_t protocol_id;
    uint32_t rx_status;
    uint32_t timestamp;
    uint32_t data_size;
    uint32_t extra_data_index;
};

class RxQueue {
  public:
    void push(const rx_cache_item_t &item, const uint8_t *data);
    // The oldest frame; its data stays valid until the next push, pop or clear.
    bool front(rx_cache_item_t *item, const uint8_t **data) const;
    void pop();
    void clear();
    size_t size() const { return count_; }

  private:
    std::vector<uint8_t> bytes_; // frames from head_ on
    size_t head_ = 0;
    size_t count_ = 0;
};

constexpr uint32_t RX_CACHE_CHANNELS = 17; // receive queues for channel numbers 0..16

// A link's receive cache: one queue per channel under one lock, so that a host reading one
// channel from two threads cannot corrupt them; never held across an exchange.
struct RxCache {
    std::mutex mutex;
    RxQueue queues[RX_CACHE_CHANNELS];
};
