/*
 * Frames sit back to back in bytes_, each header followed by its data. head_ marks the oldest
 * unread frame and count_ the frames from there on. front copies out a header and points at its
 * data in place, and pop moves head_ past both. push compacts the read bytes away only when the
 * vector would otherwise have to grow.
 */
#include "link/rx_queue.h"

#include <cstring>

void RxQueue::push(const rx_cache_item_t &item, const uint8_t *data) {
    size_t need = sizeof item + item.data_size;
    // Read frames make room before the buffer grows.
    if (head_ > 0 && bytes_.size() + need > bytes_.capacity()) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    size_t at = bytes_.size();
    bytes_.resize(at + need);
    memcpy(bytes_.data() + at, &item, sizeof item);
    if (item.data_size) memcpy(bytes_.data() + at + sizeof item, data, item.data_size);
    ++count_;
}

bool RxQueue::front(rx_cache_item_t *item, const uint8_t **data) const {
    if (count_ == 0) return false;
    memcpy(item, bytes_.data() + head_, sizeof *item);
    *data = bytes_.data() + head_ + sizeof *item;
    return true;
}

void RxQueue::pop() {
    if (count_ == 0) return;
    rx_cache_item_t item;
    memcpy(&item, bytes_.data() + head_, sizeof item);
    head_ += sizeof item + item.data_size;
    // Popping the last frame resets head_ to 0, so the next push starts at the front without any
    // compaction.
    if (--count_ == 0) clear();
}

void RxQueue::clear() {
    bytes_.clear(); // keeps its capacity
    head_ = 0;
    count_ = 0;
}
