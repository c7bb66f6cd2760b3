/*
 * Simulates the bus that host channels share with the virtual ECUs. Host transmissions enter
 * through transmit(): a loopback echo is queued first, the frames are mirrored to channels of
 * other hosts, and each addressed ECU gets the request, whole on an ISO 15765 channel or through
 * that channel's per-ECU IsoTpLink on raw CAN. respond() and deliver() turn the ECU's answer into
 * received messages, parking response-pending answers and paced segmented answers in delayed_ with
 * their due time. Received data must pass the channel's filters before joining its bounded rx
 * queue, and run_bus() drives periodic messages through the same transmit() path.
 */
#include "vehicle/sim_vehicle.h"

#include <algorithm>
#include <cstdio>

#include "records/sim_status.h"

namespace vcisim {

namespace {

uint32_t get_u32be(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put_u32be(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

// Compares the first n bytes under the mask; data shorter than n never matches.
bool matches(const Filter &f, const std::vector<uint8_t> &data, size_t n) {
    if (data.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if ((data[i] & f.mask[i]) != (f.pattern[i] & f.mask[i])) return false;
    return true;
}

} // namespace

bool is_can(uint32_t protocol) {
    return protocol == PROTO_CAN || protocol == PROTO_CAN_PS;
}

bool is_iso15765(uint32_t protocol) {
    return protocol == PROTO_ISO15765 || protocol == PROTO_ISO15765_PS;
}

Vehicle::Vehicle() : start_(SimClock::now()) {
    set_model(builtin_vehicle());
}

void Vehicle::set_model(const VehicleModel &model) {
    const auto now = SimClock::now();
    // ECUs are rebuilt from the model, so the per-channel ISO-TP links and the delayed answers,
    // both keyed by ECU position, are dropped with them.
    ecus_.clear();
    broadcasts_.clear();
    for (const EcuModel &e : model.ecus) {
        ecus_.emplace_back(e);
        for (const Broadcast &b : e.broadcasts)
            broadcasts_.emplace_back(b, now);
    }
    delayed_.clear();
    for (auto &entry : channels_)
        entry.second.isotp.clear();
}

void Vehicle::set_replay(std::vector<LogFrame> frames) {
    replay_ = std::move(frames);
    replay_pos_ = 0;
    replay_started_ = false;
}

const Ecu *Vehicle::ecu(const std::string &name) const {
    for (const Ecu &e : ecus_)
        if (e.model().name == name) return &e;
    return nullptr;
}

void Vehicle::reset() {
    channels_.clear();
    next_filter_id_ = 1;
    next_periodic_id_ = 1;
}

void Vehicle::reset_host(int host) {
    // Removes only that host's channels; filter and periodic identifiers restart from 1 once no
    // channel is left.
    for (auto it = channels_.begin(); it != channels_.end();)
        it = it->second.host == host ? channels_.erase(it) : std::next(it);
    if (channels_.empty()) reset();
}

uint16_t Vehicle::connect(uint16_t first, uint32_t protocol, uint32_t flags, uint32_t baud,
                          bool loopback, uint16_t &number, int host) {
    if (!is_can(protocol) && !is_iso15765(protocol) && !is_kline(protocol) && !is_j1850(protocol))
        return ST_PROTOCOL_ID_NOT_SUPPORTED;
    if (channels_.size() >= MAX_CHANNELS) return ST_EXCEEDED_LIMIT;
    // Picks the lowest free number from first upward: with first 1 and channels 1 and 2 open, the
    // new channel is 3.
    uint32_t n = first;
    while (n <= 0xFFFF && channels_.count(static_cast<uint16_t>(n)))
        ++n;
    if (n > 0xFFFF) return ST_EXCEEDED_LIMIT;
    LiveChannel &ch = channels_[static_cast<uint16_t>(n)];
    ch.info.number = static_cast<uint16_t>(n);
    ch.info.protocol = protocol;
    ch.info.flags = flags;
    ch.info.baud = baud;
    ch.info.loopback = loopback;
    ch.host = host;
    number = ch.info.number;
    return ST_OK;
}

bool Vehicle::disconnect(uint16_t number) {
    return channels_.erase(number) > 0;
}

Vehicle::LiveChannel *Vehicle::find(uint16_t number) {
    auto it = channels_.find(number);
    return it == channels_.end() ? nullptr : &it->second;
}

const Vehicle::LiveChannel *Vehicle::find(uint16_t number) const {
    auto it = channels_.find(number);
    return it == channels_.end() ? nullptr : &it->second;
}

uint32_t Vehicle::now_us() const {
    // Microseconds since construction, cut to 32 bits.
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(SimClock::now() - start_).count());
}

// The first four bytes of a flow-control filter's flow_control field hold an identifier; an echo
// passes when its own identifier equals it.
bool Vehicle::has_flow_control(const LiveChannel &ch, const std::vector<uint8_t> &data) const {
    if (data.size() < 4) return false;
    for (const Filter &f : ch.info.filters)
        if (f.type == FILTER_FLOW &&
            std::equal(data.begin(), data.begin() + 4, f.flow_control.begin()))
            return true;
    return false;
}

// CAN: a pass filter matches and no block filter does. ISO 15765: a flow-control filter
// matches the frame, or for an echo sends flow control for its identifier.
bool Vehicle::passes(const LiveChannel &ch, const RxFrame &f, bool echo) const {
    if (is_iso15765(ch.info.protocol)) {
        if (echo) return has_flow_control(ch, f.data);
        for (const Filter &flt : ch.info.filters)
            if (flt.type == FILTER_FLOW && matches(flt, f.data, 4)) return true;
        return false;
    }
    // A matching block filter rejects the frame whatever the order of filters; with no pass filter
    // nothing is received.
    bool pass = false;
    for (const Filter &flt : ch.info.filters) {
        if (!matches(flt, f.data, flt.mask_size)) continue;
        if (flt.type == FILTER_BLOCK) return false;
        if (flt.type == FILTER_PASS) pass = true;
    }
    return pass;
}

void Vehicle::queue(LiveChannel &ch, RxFrame f) {
    // Frames beyond MAX_RX_QUEUE are dropped without notice.
    if (ch.rx.size() < MAX_RX_QUEUE) ch.rx.push_back(std::move(f));
}

void Vehicle::transmit(LiveChannel &ch, const TxMessage &msg, const std::string &vin) {
    // The echo is queued before any ECU answer, so the host reads its own message first.
    if (ch.info.loopback) {
        RxFrame echo;
        echo.protocol = msg.protocol;
        echo.rx_status = RX_LOOPBACK | (msg.tx_flags & TX_CAN_29BIT_ID);
        echo.timestamp = now_us();
        echo.data = msg.data;
        echo.extra_data_index = static_cast<uint16_t>(msg.data.size());
        if (passes(ch, echo, true)) queue(ch, std::move(echo));
    }
    if (!is_can(ch.info.protocol) && !is_iso15765(ch.info.protocol)) {
        transmit_serial(ch, msg, vin);
        return;
    }
    // The first four data bytes are the big-endian identifier; shorter messages reach no ECU and
    // no other host.
    if (msg.data.size() < 4) return;
    const uint32_t id = get_u32be(msg.data.data()) & 0x1FFFFFFF;
    const bool ext = (msg.tx_flags & TX_CAN_29BIT_ID) != 0;
    const std::vector<uint8_t> payload(msg.data.begin() + 4, msg.data.end());
    const auto now = SimClock::now();
    const bool iso = is_iso15765(ch.info.protocol);
    // Other hosts see frames padded with 0 only when an ISO 15765 host asked for frame padding;
    // raw CAN frames go to them unchanged.
    to_other_hosts(ch, id, ext, payload, iso,
                   iso && (msg.tx_flags & TX_ISO15765_FRAME_PAD) ? 0 : -1);
    for (size_t i = 0; i < ecus_.size(); ++i) {
        bool functional = false;
        if (!ecus_[i].addressed(id, ext, functional)) continue;
        // An ISO 15765 channel carries whole requests; on raw CAN each frame goes through that
        // ECU's link, whose flow control goes out padded with the ECU's fill byte.
        if (is_iso15765(ch.info.protocol)) {
            respond(ch, i, payload, functional, vin);
            continue;
        }
        const EcuModel &s = ecus_[i].model();
        std::vector<CanData> flow;
        std::vector<uint8_t> req;
        const bool done = ch.isotp[i].receive(payload.data(), payload.size(), functional,
                                              s.block_size, s.st_min, now, flow, req);
        for (const CanData &f : flow)
            ecu_frame(ch, s, padded(f, s.padding));
        if (done) respond(ch, i, req, functional, vin);
    }
}

// A slow service is answered with response pending first, the answer itself later.
void Vehicle::respond(LiveChannel &ch, size_t ecu, const std::vector<uint8_t> &req, bool functional,
                      const std::string &vin) {
    Ecu &e = ecus_[ecu];
    std::vector<uint8_t> answer = e.answer(req, functional, vin);
    if (answer.empty()) return;
    // 0x77 is the positive answer to transfer exit, so the completed image is written out whenever
    // image_dir is set.
    if (answer[0] == 0x77 && !image_dir.empty()) save_image(e);
    if (e.slow(req[0])) {
        // Negative response 78 (response pending) goes out at once; the real answer follows
        // pending_ms later.
        deliver(ch, ecu, {0x7F, req[0], 0x78});
        delayed_.push_back({SimClock::now() + std::chrono::milliseconds(e.model().pending_ms),
                            ch.info.number, ecu, std::move(answer), false});
        return;
    }
    deliver(ch, ecu, answer);
}

void Vehicle::save_image(const Ecu &e) const {
    // Written to image_dir/NAME.bin, NAME being the ECU's name; failures are only reported on
    // stderr.
    const std::string path = image_dir + "/" + e.model().name + ".bin";
    if (FILE *f = fopen(path.c_str(), "wb")) {
        const auto &img = e.image();
        if (fwrite(img.data(), 1, img.size(), f) != img.size())
            fprintf(stderr, "vci-sim: cannot write %s\n", path.c_str());
        fclose(f);
    } else {
        fprintf(stderr, "vci-sim: cannot write %s\n", path.c_str());
    }
}

// On an ISO 15765 channel a segmented answer is complete once its last consecutive frame
// came, paced by the separation time the channel's ISO15765_STMIN asks the ECU for.
void Vehicle::deliver(LiveChannel &ch, size_t ecu, const std::vector<uint8_t> &msg, bool paced) {
    const EcuModel &s = ecus_[ecu].model();
    const auto now = SimClock::now();
    if (!is_iso15765(ch.info.protocol)) {
        // On raw CAN only the single or first frame goes out here; the consecutive frames stay in
        // the link until the host's flow control releases them.
        ecu_frame(ch, s, padded(ch.isotp[ecu].start(msg, now), s.padding));
        return;
    }
    auto st = ch.info.config.find(PARAM_ISO15765_STMIN);
    if (!paced && msg.size() > 7 && st != ch.info.config.end() && st->second) {
        // For example a 20-byte answer needs 2 consecutive frames, and with ISO15765_STMIN 10 it
        // is queued to arrive 10 ms later; paced marks it so the second pass delivers it.
        const size_t frames = (msg.size() - 6 + 6) / 7; // consecutive frames: ceil((n - 6) / 7)
        const auto gap = st_min_time(static_cast<uint8_t>(std::min<uint32_t>(st->second, 0xFF)));
        delayed_.push_back(
            {now + gap * static_cast<int>(frames - 1), ch.info.number, ecu, msg, true});
        return;
    }
    // The whole message reaches this channel; other hosts get it cut into frames with the ECU's
    // padding.
    queue_message(ch, s.response_id, s.ext, msg);
    to_other_hosts(ch, s.response_id, s.ext, msg, true, s.padding);
}

void Vehicle::queue_message(LiveChannel &ch, uint32_t id, bool ext,
                            const std::vector<uint8_t> &msg) {
    RxFrame r;
    r.protocol = ch.info.protocol;
    r.rx_status = ext ? TX_CAN_29BIT_ID : 0;
    r.timestamp = now_us();
    put_u32be(r.data, id);
    r.data.insert(r.data.end(), msg.begin(), msg.end());
    r.extra_data_index = static_cast<uint16_t>(r.data.size());
    if (passes(ch, r, false)) queue(ch, std::move(r));
}

void Vehicle::ecu_frame(LiveChannel &ch, const EcuModel &s, const CanData &f,
                        SimClock::time_point at) {
    // Frames the ECU sends itself reach other hosts as they are, without resegmenting.
    queue_can(ch, s.response_id, s.ext, f, at);
    to_other_hosts(ch, s.response_id, s.ext, f, false, -1);
}

void Vehicle::to_other_hosts(const LiveChannel &from, uint32_t id, bool ext,
                             const std::vector<uint8_t> &msg, bool segmented, int pad) {
    std::vector<CanData> frames;
    std::vector<uint8_t> whole; // what an ISO 15765 channel makes of it
    if (segmented) {
        frames = segment(msg, pad);
        whole = msg;
    } else {
        frames.push_back(msg);
        // A raw frame counts as a whole message on ISO 15765 channels only when it is a valid
        // single frame: 02 10 03 followed by padding gives 10 03.
        if (!msg.empty() && msg[0] >= 1 && msg[0] <= 7 && msg[0] < msg.size()) // single frame
            whole.assign(msg.begin() + 1, msg.begin() + 1 + msg[0]);
    }
    for (auto &entry : channels_) {
        LiveChannel &ch = entry.second;
        // Skips every channel of the sending host, the sender's own included.
        if (ch.host == from.host) continue;
        if (is_can(ch.info.protocol)) {
            for (const CanData &f : frames)
                queue_can(ch, id, ext, f);
        } else if (is_iso15765(ch.info.protocol) && !whole.empty()) {
            queue_message(ch, id, ext, whole);
        }
    }
}

void Vehicle::queue_can(LiveChannel &ch, uint32_t id, bool ext, const CanData &d,
                        SimClock::time_point at) {
    RxFrame r;
    r.protocol = ch.info.protocol;
    r.rx_status = ext ? TX_CAN_29BIT_ID : 0;
    // time_point::min() means now; any other time is turned into microseconds since construction.
    r.timestamp =
        at == SimClock::time_point::min()
            ? now_us()
            : static_cast<uint32_t>(
                  std::chrono::duration_cast<std::chrono::microseconds>(at - start_).count());
    put_u32be(r.data, id);
    r.data.insert(r.data.end(), d.begin(), d.end());
    r.extra_data_index = static_cast<uint16_t>(r.data.size());
    if (passes(ch, r, false)) queue(ch, std::move(r));
}

uint16_t Vehicle::add_filter(LiveChannel &ch, Filter f, uint16_t &id) {
    if (f.type == FILTER_FLOW) {
        if (!is_iso15765(ch.info.protocol)) return ST_INVALID_MSG;
    } else if (f.type == FILTER_PASS || f.type == FILTER_BLOCK) {
        // Pass and block filters need a mask length between 1 and the mask's capacity;
        // flow-control filters exist only on ISO 15765 channels.
        if (f.mask_size == 0 || f.mask_size > f.mask.size()) return ST_INVALID_MSG;
    } else {
        return ST_NOT_SUPPORTED;
    }
    if (ch.info.filters.size() >= MAX_FILTERS) return ST_EXCEEDED_LIMIT;
    // Filter identifiers are counted across all channels and restart only on reset().
    f.id = next_filter_id_++;
    id = f.id;
    ch.info.filters.push_back(f);
    // Replay starts once, at the first pass filter on a raw CAN channel, since before it no CAN
    // frame could be received.
    if (f.type == FILTER_PASS && is_can(ch.info.protocol) && !replay_started_) {
        replay_started_ = true; // from the first moment a CAN channel can receive
        replay_start_ = SimClock::now();
    }
    return ST_OK;
}

uint16_t Vehicle::add_periodic(LiveChannel &ch, Periodic p, uint16_t &id) {
    // Up to 12 bytes: four identifier bytes and at most eight data bytes.
    if (p.data.empty() || p.data.size() > 12) return ST_INVALID_MSG;
    if (p.interval_ms < 5 || p.interval_ms > 65535) return ST_INVALID_TIME_INTERVAL;
    if (ch.periodics.size() >= MAX_PERIODICS) return ST_EXCEEDED_LIMIT;
    p.id = next_periodic_id_++;
    p.sent = 0;
    id = p.id;
    // The first transmission falls one interval from now.
    ch.periodics.push_back({p, SimClock::now() + std::chrono::milliseconds(p.interval_ms)});
    return ST_OK;
}

SimClock::time_point Vehicle::run_bus(SimClock::time_point now, const std::string &vin,
                                      bool &queued) {
    queued = false;
    SimClock::time_point next = run_traffic(now, queued);
    for (auto &entry : channels_) {
        LiveChannel &ch = entry.second;
        for (LivePeriodic &lp : ch.periodics) {
            const auto interval = std::chrono::milliseconds(lp.p.interval_ms);
            if (lp.due <= now) {
                TxMessage m;
                m.protocol = ch.info.protocol;
                m.tx_flags = lp.p.tx_flags;
                m.data = lp.p.data;
                m.extra_data_index = static_cast<uint16_t>(m.data.size());
                size_t before = ch.rx.size();
                // Sent as if the host wrote it, so addressed ECUs answer it and other hosts see
                // it.
                transmit(ch, m, vin);
                // queued becomes true when this channel's receive queue grew.
                queued = queued || ch.rx.size() != before;
                ++lp.p.sent;
                lp.due += interval;
                // Missed periods are skipped: interval 100 ms, due at 1000, now 1350 gives 1100,
                // still past, so the next is 1450.
                if (lp.due <= now) lp.due = now + interval; // fell behind: no burst
            }
            // The result is the earliest of the traffic's next time and every periodic's due time.
            next = std::min(next, lp.due);
        }
    }
    return next;
}

VehicleState Vehicle::snapshot() const {
    VehicleState s;
    for (const auto &entry : channels_) {
        // Each channel is copied with its periodic messages and the count of frames waiting in rx.
        Channel c = entry.second.info;
        for (const LivePeriodic &lp : entry.second.periodics)
            c.periodics.push_back(lp.p);
        c.rx_queued = entry.second.rx.size();
        s.channels.push_back(std::move(c));
    }
    s.fetches = fetches;
    s.last_write = last_write;
    return s;
}

} // namespace vcisim
