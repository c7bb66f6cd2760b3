// Bus traffic that no host asked for: the ECUs' broadcast frames with their changing signals,
// and frames replayed from a candump log (candump -L: "(SECONDS) IFACE ID#DATA").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vehicle/sim_ecu.h"
#include "vehicle/sim_isotp.h"

namespace vcisim {

class LiveBroadcast {
  public:
    explicit LiveBroadcast(Broadcast b, SimClock::time_point now);
    // The frame's data for the next transmission; the signals move on.
    CanData next_frame();

    Broadcast b;
    SimClock::time_point due;

  private:
    uint32_t count_ = 0;
    std::vector<uint32_t> ramp_; // current value of each signal
    std::vector<bool> falling_;
};

struct LogFrame {
    uint64_t offset_us = 0; // from the log's first frame
    uint32_t id = 0;
    bool ext = false;
    CanData data;
};

// Parses a candump log. On failure `error` is "line N: reason".
bool parse_candump(const std::string &text, std::vector<LogFrame> &frames, std::string &error);

} // namespace vcisim
