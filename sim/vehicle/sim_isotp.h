// ISO 15765-2 transport of one ECU on a raw CAN channel: it takes single, first and
// consecutive frames from the host with flow control of its own, and sends long answers in
// blocks as the host's flow control asks (block size and separation time).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vcisim {

using SimClock = std::chrono::steady_clock;
using CanData = std::vector<uint8_t>; // the data bytes of one CAN frame, without identifier

constexpr uint32_t ISOTP_MAX_MSG = 4095;
constexpr auto ISOTP_TIMEOUT = std::chrono::milliseconds(1000); // N_Bs and N_Cr

class IsoTpLink {
  public:
    // Takes one frame from the host. Flow control it answers with goes to `out`; a request
    // that is now complete goes to `request` (and true is returned).
    bool receive(const uint8_t *d, size_t n, bool functional, uint8_t block_size, uint8_t st_min,
                 SimClock::time_point now, std::vector<CanData> &out,
                 std::vector<uint8_t> &request);
    // Starts sending an answer; returns its single or first frame (unpadded). Any answer still
    // being sent is dropped.
    CanData start(const std::vector<uint8_t> &msg, SimClock::time_point now);
    // The consecutive frames due at `now`.
    std::vector<CanData> due(SimClock::time_point now);
    // When due() next has something to send, or time_point::max().
    SimClock::time_point next() const;

  private:
    // Receiving a segmented request.
    bool rx_active_ = false;
    std::vector<uint8_t> rx_;
    size_t rx_len_ = 0;
    uint8_t rx_sn_ = 0;
    uint8_t rx_left_ = 0; // frames until the next flow control; 0 = no limit
    uint8_t rx_bs_ = 0;
    SimClock::time_point rx_deadline_{};
    // Sending a segmented answer.
    std::vector<uint8_t> tx_;
    size_t tx_pos_ = 0;
    uint8_t tx_sn_ = 0;
    bool tx_wait_fc_ = false;
    uint8_t tx_bs_ = 0;
    uint8_t tx_left_ = 0;
    std::chrono::microseconds tx_st_{0};
    SimClock::time_point tx_due_ = SimClock::time_point::max();
    SimClock::time_point tx_deadline_{};

    void flow_control(const uint8_t *d, size_t n, SimClock::time_point now);
    void stop_tx();
};

// A frame filled up to 8 bytes.
CanData padded(CanData f, uint8_t fill);

// The frames of one message as a sender puts them on the bus (flow control aside), each
// filled up to 8 bytes with `fill` unless it is negative.
std::vector<CanData> segment(const std::vector<uint8_t> &msg, int fill);

// Separation time of a flow control byte: 0..127 ms, F1..F9 100..900 us, else 127 ms.
std::chrono::microseconds st_min_time(uint8_t b);

} // namespace vcisim
