// The response parser: fed received bytes in any chunks, it finds the one response frame
// that answers the command in flight.
#pragma once

#include <atomic>
#include <cstdint>

enum RxState : int {
    RX_WAIT_MARKER = 0,
    RX_CMD = 1,
    RX_LEN_LO = 2,
    RX_LEN_HI = 3,
    RX_PAYLOAD = 4,
    RX_CHECK = 5,
    RX_DONE = 6,
};

constexpr uint8_t cMarker = 0x55;
constexpr uint32_t FRAME_MAX = 6144; // whole request frame, and largest response payload

class FrameReader {
  public:
    // Warnings go to the log stream of *log_slot with log_tag; both may change later.
    FrameReader(const uint16_t *log_slot = nullptr, const char *log_tag = nullptr)
        : slot_(log_slot), tag_(log_tag) {}

    // Feeds received bytes; returns the state after them. At RX_DONE a response waits in
    // payload() and every further byte is dropped until reset(). A transport that pushes
    // bytes calls this from its own thread while the caller waits for done().
    int feed(const uint8_t *data, uint16_t len);
    bool done() const { return rx_state.load(std::memory_order_acquire) == RX_DONE; }
    int state() const { return rx_state.load(std::memory_order_relaxed); }
    // Forgets any partial or completed frame.
    void reset() { rx_state.store(RX_WAIT_MARKER, std::memory_order_relaxed); }

    // Command the next response must carry; 0 accepts any.
    void expect(uint8_t cmd) { cur_cmd.store(cmd); }
    uint8_t expected() const { return cur_cmd.load(); }

    // The completed response; valid once done() is true.
    uint8_t command() const { return rx_cmd; }
    uint16_t length() const { return recive_len; }
    const uint8_t *payload() const { return rx_buf; }

    // Sequence number of the next request, 0 to 6; a response carries it plus one.
    uint16_t sequence() const { return seq.load(std::memory_order_relaxed); }
    void set_sequence(uint16_t s) { seq.store(static_cast<uint16_t>(s % 7)); }
    void advance_sequence() {
        uint16_t s = seq.load(std::memory_order_relaxed);
        seq.store(static_cast<uint16_t>(s >= 6 ? 0 : s + 1), std::memory_order_relaxed);
    }

  private:
    const uint16_t *slot_;
    const char *tag_;
    std::atomic<int> rx_state{RX_WAIT_MARKER};
    std::atomic<uint8_t> cur_cmd{0};
    uint8_t rx_cmd = 0;
    uint16_t recive_len = 0;
    uint16_t recive_pos = 0;
    std::atomic<uint16_t> seq{0};
    uint8_t rx_buf[FRAME_MAX];
};
