// Receive cache: frames fetched from the VCI in blocks and queued per channel.
#include <cstring>

#include "common/number_text.h"
#include "link/j2534_com.h"
#include "link/scratch.h"
#include "link/wire.h"
#include "log/j2534_log.h"
#include "log/msg_log.h"
#include "platform/tick.h"

namespace {

// Keeps one queue of received frames per channel behind a single mutex and fills it from VCI fetch
// answers. read_msgs first drains the queue, then fetches a block sized to the remaining request
// (or a prefetch of 50 frames when the caller does not wait), decodes it into the queue with
// rx_cache_add_block and drains it again. A non-blocking read that leaves two or fewer frames
// queued fetches once more, so later reads can be served from memory. rx_cache_take copies frames
// into caller messages and moves the J1708 priority bits from the receive status into TxFlags.
constexpr uint32_t MAX_CHANNEL = RX_CACHE_CHANNELS - 1;
constexpr uint32_t PREFETCH_FRAMES = 50;
constexpr size_t REFILL_AT = 2; // refill a non-blocking reader's queue at this many entries
// The host waits this much longer than the timeout sent to the VCI.
constexpr uint32_t FETCH_EXTRA_WAIT_MS = 1000;
constexpr uint32_t PROTOCOL_J1708_PS = 0x800D;
constexpr uint32_t J1708_PRIO_MASK = 0xF0000;

// Returns UINT32_MAX instead of wrapping; for example, 0xFFFFFF00 plus 1000 would otherwise wrap
// to 744.
uint32_t saturating_add(uint32_t a, uint32_t b) {
    return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

} // namespace

void J2534_com::rx_cache_clear(uint32_t channel) {
    // Out-of-range channels are ignored instead of indexing past the queues.
    if (channel > MAX_CHANNEL) return;
    std::lock_guard<std::mutex> lock(rx_cache.mutex);
    rx_cache.queues[channel].clear();
}

size_t J2534_com::rx_cache_size(uint32_t channel) {
    if (channel > MAX_CHANNEL) return 0;
    std::lock_guard<std::mutex> lock(rx_cache.mutex);
    return rx_cache.queues[channel].size();
}

int32_t J2534_com::rx_cache_fetch(uint32_t channel, uint32_t max_frames, uint32_t timeout) {
    uint8_t req[8];
    put_u16le(req, static_cast<uint16_t>(channel));
    // The frame count is clamped to its 16-bit field; for example, 70000 is sent as 65535.
    put_u16le(req + 2, static_cast<uint16_t>(max_frames > 0xFFFF ? 0xFFFF : max_frames));
    put_u32le(req + 4, timeout);
    uint8_t *block = thread_scratch().answer; // the frame layer delivers at most FRAME_MAX
    uint32_t len = FRAME_MAX;
    uint32_t elapsed = 0;
    int32_t status = send_command(J2534_CMD_FETCH, req, sizeof req, block, &len,
                                  saturating_add(timeout, FETCH_EXTRA_WAIT_MS), &elapsed);
    // A timeout still carries whatever frames arrived, so its block is decoded too; any other
    // error returns before the queue is touched.
    if (status != STATUS_NOERROR && status != ERR_TIME_OUT) return status;
    // Caps len at the block buffer size before decoding.
    if (len > FRAME_MAX) len = FRAME_MAX;
    rx_cache_add_block(channel, block, len);
    return status;
}

void J2534_com::rx_cache_add_block(uint32_t channel, const uint8_t *block, uint32_t len) {
    // Block layout: frame count u16 at offset 2, frames from offset 4; with fewer than 4 bytes
    // there is no count to read.
    if (channel > MAX_CHANNEL || len < 4) return;
    std::lock_guard<std::mutex> lock(rx_cache.mutex);
    RxQueue &queue = rx_cache.queues[channel];
    uint32_t frames = get_u16le(block + 2);
    uint32_t pos = 4;
    for (uint32_t i = 0; i < frames; ++i) {
        rx_frame_t f;
        // When a frame cannot be decoded, it and the frames after it are dropped while those
        // already pushed stay queued; the log tells a cut-off header from a bad data size.
        if (!get_rx_frame(block + pos, len - pos, &f)) {
            if (len - pos < RX_FRAME_HEADER)
                log('W', "rx_cache: frame %u header out of bounds - stop\n", i);
            else
                log('W', "rx_cache: frame %u data_size=%u invalid - stop\n", i, f.data_size);
            return;
        }
        queue.push({f.protocol_id, f.rx_status, f.timestamp, f.data_size, f.extra_data_index},
                   f.data);
        // The next frame starts after the header and the padded data; pos is clamped so len - pos
        // cannot underflow.
        pos += RX_FRAME_HEADER + padded_data_size(f.data_size);
        if (pos > len) pos = len;
    }
}

uint32_t J2534_com::rx_cache_take(uint32_t channel, pt_msg_t *dst, uint32_t max, size_t *left) {
    // left is zeroed first so it holds a value on every early return.
    if (left) *left = 0;
    if (channel > MAX_CHANNEL) return 0;
    std::lock_guard<std::mutex> lock(rx_cache.mutex);
    RxQueue &queue = rx_cache.queues[channel];
    uint32_t got = 0;
    rx_cache_item_t item;
    const uint8_t *data = nullptr;
    // front fails on an empty queue, which ends the loop; each item is popped only after its data
    // has been copied out.
    for (; got < max && queue.front(&item, &data); ++got) {
        pt_msg_t *m = &dst[got];
        m->ProtocolID = item.protocol_id;
        m->RxStatus = item.rx_status;
        m->TxFlags = 0;
        m->Timestamp = item.timestamp;
        m->DataSize = item.data_size;
        m->ExtraDataIndex = item.extra_data_index;
        if (item.data_size) memcpy(m->Data, data, item.data_size);
        // For this protocol the priority arrives in the receive status; for example, rx_status
        // 0x30001 gives TxFlags 0x30000 and RxStatus 0x1.
        if (item.protocol_id == PROTOCOL_J1708_PS) {
            m->TxFlags = item.rx_status & J1708_PRIO_MASK;
            m->RxStatus &= ~J1708_PRIO_MASK;
        }
        queue.pop();
    }
    if (left) *left = queue.size();
    return got;
}

bool J2534_com::rx_cache_pop(uint32_t channel, pt_msg_t *dst) {
    return rx_cache_take(channel, dst, 1, nullptr) == 1;
}

int32_t J2534_com::read_msgs(uint32_t channel, pt_msg_t *msgs, uint32_t *count, uint32_t timeout) {
    uint32_t start_us = steady_now_us();
    // msgs may be null only when the requested count is zero.
    if (!count || (!msgs && *count > 0)) {
        set_last_err(ERR_NULL_PARAMETER);
        log('E', "rd %u %u %u > %s 0ms\n", channel, timeout, count ? *count : 0u, reason().text);
        return ERR_NULL_PARAMETER;
    }
    uint32_t wanted = *count;
    if (channel > MAX_CHANNEL) {
        set_last_err(ERR_INVALID_CHANNEL_ID);
        log('E', "rd %u %u %u > channel_id overflow (max=%u)\n", channel, timeout, wanted,
            MAX_CHANNEL);
        *count = 0;
        return ERR_INVALID_CHANNEL_ID;
    }
    uint32_t got = 0;
    size_t left = 0;
    // Each call appends after what was already taken, asks only for the remainder and updates left
    // with what stays queued.
    auto take_queued = [&] { got += rx_cache_take(channel, msgs + got, wanted - got, &left); };

    bool fetched = false;
    int32_t result = STATUS_NOERROR;
    take_queued();
    // With a timeout the VCI is asked only for the shortfall and may wait; without one it is asked
    // for a full prefetch of 50 at once.
    if (got < wanted) {
        result = timeout ? rx_cache_fetch(channel, wanted - got, timeout)
                         : rx_cache_fetch(channel, PREFETCH_FRAMES, 0);
        fetched = true;
        take_queued();
    }
    // A link that just failed is not asked again.
    if (timeout == 0 && result != ERR_DEVICE_NOT_CONNECTED && left <= REFILL_AT) {
        // The refill's result is ignored; any frames it brings stay queued for the next read.
        rx_cache_fetch(channel, PREFETCH_FRAMES, 0);
        fetched = true;
    }
    *count = got;
    // Unsigned subtraction still gives the right span if the microsecond clock wrapped once.
    uint32_t ms = (steady_now_us() - start_us) / 1000;
    // An asterisk marks a read answered from the queue alone.
    const char *mark = fetched ? "" : "*";

    if (got > 0) {
        // Frames obtained by a fetch that timed out still count as success, logged as a warning.
        char level = result == ERR_TIME_OUT ? 'W' : 'I';
        if (!log_enabled(level)) return STATUS_NOERROR;
        HandText<96> head;
        head.text("rd ").dec(channel).text(" ").dec(timeout).text(" ").dec(wanted).text(" > ");
        head.dec(got).text(" ").dec(ms).text("ms").text(mark);
        log_msgs(level, msgs, got, false, head.c_str());
        return STATUS_NOERROR;
    }
    // A buffer-empty status from the fetch falls through to the plain empty result below.
    if (result != STATUS_NOERROR && result != ERR_BUFFER_EMPTY) {
        log('E', "rd %u %u %u > %s %ums\n", channel, timeout, wanted, reason().text, ms);
        return result;
    }
    log('W', "rd %u %u %u > 0 %ums%s\n", channel, timeout, wanted, ms, mark);
    return ERR_BUFFER_EMPTY;
}
