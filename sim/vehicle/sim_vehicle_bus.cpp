// The vehicle's own traffic on the bus thread: delayed answers, consecutive frames of
// segmented answers, broadcast frames and the replayed log.
#include <algorithm>

#include "vehicle/sim_vehicle.h"

namespace vcisim {

void Vehicle::to_can_channels(uint32_t id, bool ext, const CanData &d) {
    for (auto &entry : channels_)
        if (is_can(entry.second.info.protocol)) queue_can(entry.second, id, ext, d);
}

SimClock::time_point Vehicle::run_traffic(SimClock::time_point now, bool &queued) {
    SimClock::time_point next = SimClock::time_point::max();
    for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (it->due > now) {
            next = std::min(next, it->due);
            ++it;
            continue;
        }
        if (LiveChannel *ch = find(it->channel)) deliver(*ch, it->ecu, it->msg, it->paced);
        queued = true;
        it = delayed_.erase(it);
    }
    for (auto &entry : channels_) {
        for (auto &link : entry.second.isotp) {
            const EcuModel &s = ecus_[link.first].model();
            for (const CanData &f : link.second.due(now)) {
                // stamped with the tick that the next frame's separation time counts from
                ecu_frame(entry.second, s, padded(f, s.padding), now);
                queued = true;
            }
            next = std::min(next, link.second.next());
        }
    }
    for (LiveBroadcast &b : broadcasts_) {
        if (b.due <= now) {
            to_can_channels(b.b.id, b.b.ext, b.next_frame());
            queued = true;
            const auto period = std::chrono::milliseconds(b.b.period_ms);
            b.due += period;
            if (b.due <= now) b.due = now + period; // fell behind: no burst
        }
        next = std::min(next, b.due);
    }
    while (replay_started_ && replay_pos_ < replay_.size()) {
        const LogFrame &f = replay_[replay_pos_];
        const auto due = replay_start_ + std::chrono::microseconds(f.offset_us);
        if (due > now) {
            next = std::min(next, due);
            break;
        }
        to_can_channels(f.id, f.ext, f.data);
        queued = true;
        ++replay_pos_;
    }
    return next;
}

} // namespace vcisim
