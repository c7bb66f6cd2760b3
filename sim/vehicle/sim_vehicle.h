// The virtual vehicle behind the simulated VCI: channels with receive queues, filters and
// periodic messages on one bus, the ECUs of a vehicle file answering on ISO 15765 (whole
// messages on ISO 15765 channels, frames with flow control on CAN channels) and on K-line and
// J1850 at their addresses, their broadcast traffic and a replayed log.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "records/sim_records.h"
#include "vehicle/sim_ecu.h"
#include "vehicle/sim_isotp.h"
#include "vehicle/sim_traffic.h"

namespace vcisim {

constexpr uint32_t PROTO_J1850VPW = 1;
constexpr uint32_t PROTO_J1850PWM = 2;
constexpr uint32_t PROTO_ISO9141 = 3;
constexpr uint32_t PROTO_ISO14230 = 4;
constexpr uint32_t PROTO_J1850VPW_PS = 0x8000;
constexpr uint32_t PROTO_J1850PWM_PS = 0x8001;
constexpr uint32_t PROTO_ISO9141_PS = 0x8002;
constexpr uint32_t PROTO_ISO14230_PS = 0x8003;
constexpr uint32_t PROTO_CAN = 5;
constexpr uint32_t PROTO_ISO15765 = 6;
constexpr uint32_t PROTO_CAN_PS = 0x8004;
constexpr uint32_t PROTO_ISO15765_PS = 0x8005;
constexpr uint32_t TX_CAN_29BIT_ID = 0x100;
constexpr uint32_t TX_ISO15765_FRAME_PAD = 0x40;
constexpr size_t MAX_MSG_DATA = 4128;
constexpr size_t MAX_RX_QUEUE = 8192; // frames beyond it are dropped
constexpr size_t MAX_CHANNELS = 32;
constexpr size_t MAX_FILTERS = 10;   // per channel
constexpr size_t MAX_PERIODICS = 10; // per channel
constexpr uint8_t FILTER_PASS = 1;
constexpr uint8_t FILTER_BLOCK = 2;
constexpr uint8_t FILTER_FLOW = 3;
constexpr uint32_t PARAM_ISO15765_STMIN = 0x1F;

bool is_can(uint32_t protocol);
bool is_iso15765(uint32_t protocol);
bool is_kline(uint32_t protocol); // ISO 9141 and ISO 14230
bool is_j1850(uint32_t protocol); // VPW and PWM

class Vehicle {
  public:
    struct LivePeriodic {
        Periodic p;
        SimClock::time_point due;
    };
    struct LiveChannel {
        Channel info; // info.periodics and info.rx_queued are filled in by snapshot()
        std::vector<LivePeriodic> periodics;
        std::deque<RxFrame> rx;
        std::map<size_t, IsoTpLink> isotp; // by ECU, on CAN channels
        int host = 0;                      // the connection that made it
    };

    Vehicle();

    // Drops every channel; filter and periodic numbering starts again at 1.
    void reset();
    // Drops the channels of one host; numbering starts again once no channel is left.
    void reset_host(int host);

    // Status word; `number` is set on success. Channel numbers are unique over all hosts.
    uint16_t connect(uint16_t first, uint32_t protocol, uint32_t flags, uint32_t baud,
                     bool loopback, uint16_t &number, int host = 0);
    bool disconnect(uint16_t number);
    LiveChannel *find(uint16_t number);
    const LiveChannel *find(uint16_t number) const;

    // Puts a message on the channel's bus: its loopback echo and the ECU's answer reach the
    // receive queue when the channel's filters let them through.
    void transmit(LiveChannel &ch, const TxMessage &msg, const std::string &vin);
    // True when a flow-control filter of the channel sends flow control for this CAN id.
    bool has_flow_control(const LiveChannel &ch, const std::vector<uint8_t> &data) const;

    uint16_t add_filter(LiveChannel &ch, Filter f, uint16_t &id);
    uint16_t add_periodic(LiveChannel &ch, Periodic p, uint16_t &id);

    // Replaces the ECUs and their broadcast traffic.
    void set_model(const VehicleModel &model);
    // Frames played once, from the first pass filter a CAN channel starts after this call.
    void set_replay(std::vector<LogFrame> frames);
    const Ecu *ecu(const std::string &name) const;

    // Sends every periodic message, broadcast, replayed and consecutive frame and delayed
    // answer that is due. Returns when the next one is due; `queued` tells whether a frame
    // may have reached a receive queue.
    SimClock::time_point run_bus(SimClock::time_point now, const std::string &vin, bool &queued);

    void queue(LiveChannel &ch, RxFrame f);
    uint32_t now_us() const;
    VehicleState snapshot() const;

    uint64_t fetches = 0;
    std::vector<TxMessage> last_write;
    std::string image_dir; // not empty: a completed download is also written to DIR/ECU.bin

  private:
    bool passes(const LiveChannel &ch, const RxFrame &f, bool echo) const;
    SimClock::time_point run_traffic(SimClock::time_point now, bool &queued);
    void respond(LiveChannel &ch, size_t ecu, const std::vector<uint8_t> &req, bool functional,
                 const std::string &vin);
    void save_image(const Ecu &e) const;
    void deliver(LiveChannel &ch, size_t ecu, const std::vector<uint8_t> &msg, bool paced = false);
    // Time stamped `at`, or now.
    void queue_can(LiveChannel &ch, uint32_t id, bool ext, const CanData &d,
                   SimClock::time_point at = SimClock::time_point::min());
    void to_can_channels(uint32_t id, bool ext, const CanData &d);
    // A message on a K-line or J1850 channel and the ECU's answer (sim_vehicle_serial.cpp).
    void transmit_serial(LiveChannel &ch, const TxMessage &msg, const std::string &vin);
    // A whole message on an ISO 15765 channel, when its filters let it through.
    void queue_message(LiveChannel &ch, uint32_t id, bool ext, const std::vector<uint8_t> &msg);
    // A frame an ECU sends to the host of `ch`, heard by the other hosts too.
    void ecu_frame(LiveChannel &ch, const EcuModel &s, const CanData &f,
                   SimClock::time_point at = SimClock::time_point::min());
    // A message one host's channel put on the bus (a host's write or an ECU's answer to it),
    // as the other hosts' channels hear it: CAN channels frame by frame, ISO 15765 channels
    // whole.
    void to_other_hosts(const LiveChannel &from, uint32_t id, bool ext,
                        const std::vector<uint8_t> &msg, bool segmented, int pad);

    struct Delayed {
        SimClock::time_point due;
        uint16_t channel;
        size_t ecu;
        std::vector<uint8_t> msg;
        bool paced; // its segmentation time has passed
    };
    std::vector<Ecu> ecus_;
    std::vector<LiveBroadcast> broadcasts_;
    std::vector<Delayed> delayed_;
    std::vector<LogFrame> replay_;
    size_t replay_pos_ = 0;
    bool replay_started_ = false;
    SimClock::time_point replay_start_{};

    std::map<uint16_t, LiveChannel> channels_;
    uint16_t next_filter_id_ = 1;
    uint16_t next_periodic_id_ = 1;
    SimClock::time_point start_;
};

} // namespace vcisim
