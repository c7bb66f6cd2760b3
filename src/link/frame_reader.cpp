/*
 * Parses response frames a byte at a time through the RxState states: marker 0x55, a command byte
 * in 0x41 to 0x7E, two length bytes, the payload, then the completion check. A frame is taken only
 * when the top three bits of its length equal the current sequence plus one and its command
 * matches the expected one; anything else returns to waiting for a marker. Completion advances the
 * sequence and returns at once, leaving the rest of the chunk unread.
 */
#include "link/frame_reader.h"

#include <cstring>

#include "log/j2534_log.h"

int FrameReader::feed(const uint8_t *data, uint16_t len) {
    const int slot = slot_ ? *slot_ : 0;
    const char *tag = tag_ ? tag_ : "";
    uint16_t i = 0;
    while (i < len) {
        int state = rx_state.load(std::memory_order_relaxed);
        uint8_t b = data[i];
        switch (state) {
        case RX_WAIT_MARKER:
            ++i;
            if (b == cMarker) rx_state.store(RX_CMD, std::memory_order_relaxed);
            break;
        case RX_CMD:
            ++i;
            if (b >= 0x41 && b <= 0x7E) {
                rx_cmd = b;
                rx_state.store(RX_LEN_LO, std::memory_order_relaxed);
            } else {
                rx_state.store(RX_WAIT_MARKER, std::memory_order_relaxed);
            }
            break;
        case RX_LEN_LO:
            ++i;
            recive_len = b;
            rx_state.store(RX_LEN_HI, std::memory_order_relaxed);
            break;
        case RX_LEN_HI: {
            ++i;
            recive_len = static_cast<uint16_t>(recive_len | (b << 8));
            recive_pos = 0;
            // With sequence 2, low byte 0x23 and high byte 0x61 give 0x6123, whose top bits are 3,
            // so the frame is kept with a length of 0x123 = 291.
            if ((recive_len >> 13) != sequence() + 1) {
                rx_state.store(RX_WAIT_MARKER, std::memory_order_relaxed);
                break;
            }
            recive_len &= 0x1FFF;
            if (recive_len > FRAME_MAX) {
                log_line(slot, 'W', tag, "recive_len=%u > buffer %u - discarding\n",
                         static_cast<unsigned>(recive_len), static_cast<unsigned>(FRAME_MAX));
                rx_state.store(RX_WAIT_MARKER, std::memory_order_relaxed);
                break;
            }
            // An empty payload goes straight to the check.
            rx_state.store(recive_len == 0 ? RX_CHECK : RX_PAYLOAD, std::memory_order_relaxed);
            break;
        }
        case RX_PAYLOAD: {
            uint16_t want = static_cast<uint16_t>(recive_len - recive_pos);
            uint16_t have = static_cast<uint16_t>(len - i);
            uint16_t n = want < have ? want : have;
            memcpy(rx_buf + recive_pos, data + i, n);
            recive_pos = static_cast<uint16_t>(recive_pos + n);
            i = static_cast<uint16_t>(i + n);
            if (recive_pos == recive_len) rx_state.store(RX_CHECK, std::memory_order_relaxed);
            break;
        }
        case RX_CHECK: {
            // The byte after the payload completes the frame; it is not consumed here.
            uint8_t expected = cur_cmd.load();
            if (expected != 0 && expected != rx_cmd) {
                log_line(slot, 'W', tag, "CMD mismatch: expected 0x%02X, got 0x%02X - discarding\n",
                         expected, rx_cmd);
                rx_state.store(RX_WAIT_MARKER, std::memory_order_relaxed);
                break;
            }
            advance_sequence();
            // The release store pairs with the acquire in done(), so a waiting thread sees the
            // payload that was written before it.
            rx_state.store(RX_DONE, std::memory_order_release);
            return RX_DONE;
        }
        // Once done, feed consumes nothing until reset().
        default:
            return RX_DONE;
        }
    }
    return rx_state.load(std::memory_order_relaxed);
}
