/*
 * Implements the ISO-TP link of one ECU as a state machine with a receive half and a send half
 * that share only the clock passed in. receive() reassembles a host request and emits the ECU's
 * own flow control. start() opens an answer and returns its first frame, the host's clear to send
 * (via flow_control()) releases the consecutive frames, and due() hands out those whose time has
 * come, with next() telling the caller when to call it again. segment() reuses the same link to
 * cut a whole message into frames at once.
 */
#include "vehicle/sim_isotp.h"

#include <algorithm>

namespace vcisim {

namespace {

// The frame type sits in the high nibble of the first data byte; the low nibble carries a length,
// sequence number or flow status.
constexpr uint8_t PCI_SINGLE = 0x0, PCI_FIRST = 0x1, PCI_CONSECUTIVE = 0x2, PCI_FLOW = 0x3;
constexpr uint8_t FC_CTS = 0, FC_WAIT = 1;
// A clear to send with block size 0 and separation 0: no further flow control and no gap between
// frames.
constexpr uint8_t CLEAR_TO_SEND[3] = {PCI_FLOW << 4 | FC_CTS, 0, 0};

} // namespace

CanData padded(CanData f, uint8_t fill) {
    if (f.size() < 8) f.resize(8, fill);
    return f;
}

// A fresh link is used so no state carries over; with block size and separation time zero, a
// single due(now) call returns every consecutive frame. A message of up to 7 bytes yields just its
// single frame.
std::vector<CanData> segment(const std::vector<uint8_t> &msg, int fill) {
    IsoTpLink link;
    const auto now = SimClock::now();
    std::vector<CanData> out = {link.start(msg, now)};
    std::vector<CanData> none;
    std::vector<uint8_t> no_request;
    // clear to send all the rest at once
    link.receive(CLEAR_TO_SEND, sizeof CLEAR_TO_SEND, false, 0, 0, now, none, no_request);
    for (CanData &f : link.due(now))
        out.push_back(std::move(f));
    if (fill >= 0)
        for (CanData &f : out)
            f = padded(std::move(f), static_cast<uint8_t>(fill));
    return out;
}

std::chrono::microseconds st_min_time(uint8_t b) {
    if (b <= 0x7F) return std::chrono::milliseconds(b);
    // For example 0xF3 gives 300 us.
    if (b >= 0xF1 && b <= 0xF9) return std::chrono::microseconds(100 * (b - 0xF0));
    return std::chrono::milliseconds(127);
}

bool IsoTpLink::receive(const uint8_t *d, size_t n, bool functional, uint8_t block_size,
                        uint8_t st_min, SimClock::time_point now, std::vector<CanData> &out,
                        std::vector<uint8_t> &request) {
    if (n == 0) return false;
    const uint8_t type = d[0] >> 4;
    if (type == PCI_FLOW) {
        if (!functional) flow_control(d, n, now);
        return false;
    }
    if (type == PCI_SINGLE) {
        const size_t len = d[0] & 0x0F;
        // A length of 0, or one beyond the bytes received, is dropped; a valid single frame also
        // abandons any segmented request in progress.
        if (len == 0 || len + 1 > n) return false;
        rx_active_ = false;
        request.assign(d + 1, d + 1 + len);
        return true;
    }
    if (functional) return false; // functional requests are single frames
    if (type == PCI_FIRST) {
        // The 12-bit length comes from the low nibble and the next byte, e.g. 10 14 gives 20
        // bytes; anything short enough for a single frame (under 8) is not taken as a first frame.
        const size_t len = static_cast<size_t>(d[0] & 0x0F) << 8 | (n > 1 ? d[1] : 0);
        if (n != 8 || len < 8) return false;
        rx_.assign(d + 2, d + 8);
        rx_len_ = len;
        rx_sn_ = 1;
        rx_active_ = true;
        rx_bs_ = rx_left_ = block_size;
        rx_deadline_ = now + ISOTP_TIMEOUT;
        // Flow control with the ECU's own block size and separation byte; a block size of 0 lets
        // the host send the rest without waiting.
        out.push_back({0x30, block_size, st_min});
        return false;
    }
    if (type != PCI_CONSECUTIVE || !rx_active_) return false;
    if (now > rx_deadline_ || (d[0] & 0x0F) != rx_sn_) { // N_Cr passed or a frame was lost
        rx_active_ = false;
        return false;
    }
    // Only the bytes still missing are taken, so padding in the last frame is dropped: a 20-byte
    // request takes 6 from the first frame, then 7 and 7.
    const size_t take = std::min(n - 1, rx_len_ - rx_.size());
    rx_.insert(rx_.end(), d + 1, d + 1 + take);
    // Sequence numbers run 1..15, then wrap to 0.
    rx_sn_ = (rx_sn_ + 1) & 0x0F;
    rx_deadline_ = now + ISOTP_TIMEOUT;
    if (rx_.size() == rx_len_) {
        rx_active_ = false;
        request.swap(rx_);
        rx_.clear();
        return true;
    }
    // After block_size consecutive frames another flow control is sent and the counter starts
    // over.
    if (rx_bs_ && --rx_left_ == 0) {
        rx_left_ = rx_bs_;
        out.push_back({0x30, rx_bs_, st_min});
    }
    return false;
}

void IsoTpLink::flow_control(const uint8_t *d, size_t n, SimClock::time_point now) {
    // Flow control that comes while no answer waits for it, or that is shorter than three bytes,
    // is ignored.
    if (!tx_wait_fc_ || n < 3) return;
    const uint8_t status = d[0] & 0x0F;
    if (status == FC_WAIT) {
        tx_deadline_ = now + ISOTP_TIMEOUT;
        return;
    }
    if (status != FC_CTS) { // overflow or invalid: the answer is abandoned
        stop_tx();
        return;
    }
    tx_wait_fc_ = false;
    tx_bs_ = tx_left_ = d[1];
    tx_st_ = st_min_time(d[2]);
    // The first consecutive frame is due at once.
    tx_due_ = now;
}

void IsoTpLink::stop_tx() {
    tx_.clear();
    tx_pos_ = 0;
    tx_wait_fc_ = false;
    tx_due_ = SimClock::time_point::max();
}

CanData IsoTpLink::start(const std::vector<uint8_t> &msg, SimClock::time_point now) {
    stop_tx();
    // Longer messages are cut to the 12-bit maximum length.
    const size_t len = std::min<size_t>(msg.size(), ISOTP_MAX_MSG);
    if (len <= 7) {
        CanData f = {static_cast<uint8_t>(len)};
        f.insert(f.end(), msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(len));
        return f;
    }
    tx_.assign(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(len));
    // The first frame carries 6 data bytes, so sending resumes at index 6 with sequence number 1
    // once the host's flow control comes.
    tx_pos_ = 6;
    tx_sn_ = 1;
    tx_wait_fc_ = true;
    tx_deadline_ = now + ISOTP_TIMEOUT;
    CanData f = {static_cast<uint8_t>(0x10 | len >> 8), static_cast<uint8_t>(len & 0xFF)};
    f.insert(f.end(), tx_.begin(), tx_.begin() + 6);
    return f;
}

std::vector<CanData> IsoTpLink::due(SimClock::time_point now) {
    std::vector<CanData> out;
    if (tx_wait_fc_ && now > tx_deadline_) stop_tx(); // N_Bs passed
    // With separation time zero the loop sends the whole remaining block in one call; otherwise it
    // sends one frame per call.
    while (!tx_.empty() && !tx_wait_fc_ && tx_due_ <= now) {
        const size_t take = std::min<size_t>(7, tx_.size() - tx_pos_);
        CanData f = {static_cast<uint8_t>(0x20 | tx_sn_)};
        f.insert(f.end(), tx_.begin() + static_cast<std::ptrdiff_t>(tx_pos_),
                 tx_.begin() + static_cast<std::ptrdiff_t>(tx_pos_ + take));
        out.push_back(std::move(f));
        tx_pos_ += take;
        tx_sn_ = (tx_sn_ + 1) & 0x0F;
        if (tx_pos_ == tx_.size()) {
            stop_tx();
            break;
        }
        if (tx_bs_ && --tx_left_ == 0) {
            tx_wait_fc_ = true;
            tx_deadline_ = now + ISOTP_TIMEOUT;
            tx_due_ = SimClock::time_point::max();
            break;
        }
        tx_due_ = now + tx_st_;
        if (tx_st_.count() > 0) break; // one frame per separation time
    }
    return out;
}

SimClock::time_point IsoTpLink::next() const {
    if (tx_.empty()) return SimClock::time_point::max();
    // While waiting for flow control the deadline is reported, so due() runs in time to drop the
    // answer.
    return tx_wait_fc_ ? tx_deadline_ : tx_due_;
}

} // namespace vcisim
