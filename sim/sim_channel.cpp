// Channel commands of the simulated device: connect, disconnect, fetch, write, periodic
// messages and filters. Payloads are little-endian.
#include <algorithm>
#include <cstring>

#include "sim_device.h"
#include "sim_frame.h"

namespace vcisim {

namespace {

// Status and frame count, 16 bits each.
constexpr size_t FETCH_HEADER = 4; // status, count
// Protocol, receive status and timestamp (32 bits each), then data size and extra-data index (16
// bits each).
constexpr size_t RX_FRAME_HEADER = 16;
// The time-out is a 32-bit word.
constexpr size_t WRITE_HEADER = 8; // channel, count, time-out
// Protocol and flags (32 bits each), then data size and extra-data index (16 bits each).
constexpr size_t TX_RECORD_HEADER = 12;
constexpr uint32_t QCONNECT_BAUD = 500000;

// Patches the count into bytes 2..3 after the frames are appended; p must already hold at least
// four bytes.
void set_count(std::vector<uint8_t> &p, uint16_t count) {
    p[2] = static_cast<uint8_t>(count);
    p[3] = static_cast<uint8_t>(count >> 8);
}

std::vector<uint8_t> status_and_u16(uint16_t status, uint16_t value) {
    std::vector<uint8_t> p = status_payload(status);
    put_u16le(p, value);
    return p;
}

// The data is rounded down to a multiple of 4, then 4 is added, so a record always has 1 to 4
// padding bytes. Example: 8 data bytes take 12 + 8 + 4 = 24.
size_t tx_record_size(size_t data_size) {
    return TX_RECORD_HEADER + (data_size & ~size_t(3)) + 4;
}

} // namespace

// Same padding rule as tx_record_size. Example: 6 data bytes take 16 + 4 + 4 = 24.
size_t rx_frame_size(size_t data_size) {
    return RX_FRAME_HEADER + (data_size & ~size_t(3)) + 4;
}

void put_rx_frame(std::vector<uint8_t> &p, const RxFrame &f) {
    put_u32le(p, f.protocol);
    put_u32le(p, f.rx_status);
    put_u32le(p, f.timestamp);
    put_u16le(p, static_cast<uint16_t>(f.data.size()));
    put_u16le(p, f.extra_data_index);
    p.insert(p.end(), f.data.begin(), f.data.end());
    // Pads with zeros up to rx_frame_size; the 6-byte example gets 2 zero bytes.
    p.resize(p.size() + rx_frame_size(f.data.size()) - RX_FRAME_HEADER - f.data.size(), 0);
}

std::vector<uint8_t> Device::on_connect(const Request &req) {
    const uint8_t *p = req.payload.data();
    // The three 32-bit words are passed to vehicle.connect in order; the new channel number
    // follows the status.
    if (req.payload.size() < 12) return status_payload(ST_FAILED);
    uint16_t number = 0;
    uint16_t st = vehicle.connect(state.first_channel, get_u32le(p), get_u32le(p + 4),
                                  get_u32le(p + 8), state.loopback, number, host_);
    return st == ST_OK ? status_and_u16(ST_OK, number) : status_payload(st);
}

// Any payload opens an ISO 15765 channel.
std::vector<uint8_t> Device::on_qconnect(const Request &) {
    // Uses protocol ISO 15765, flags 0 and a fixed 500000 baud.
    uint16_t number = 0;
    uint16_t st = vehicle.connect(state.first_channel, PROTO_ISO15765, 0, QCONNECT_BAUD,
                                  state.loopback, number, host_);
    return st == ST_OK ? status_and_u16(ST_OK, number) : status_payload(st);
}

std::vector<uint8_t> Device::on_disconnect(const Request &req) {
    if (req.payload.size() < 2) return status_payload(ST_FAILED);
    const uint16_t number = get_u16le(req.payload.data());
    // Both the lookup and the vehicle must accept the number; either failure reports an invalid
    // channel.
    bool ok = channel(number) && vehicle.disconnect(number);
    return status_payload(ok ? ST_OK : ST_INVALID_CHANNEL_ID);
}

// A short payload or an unknown channel counts as ready, so the handler answers its error at once
// instead of waiting. A channel is ready once as many frames are queued as the request asks for.
bool Device::fetch_ready(const Request &req, int host) const {
    if (req.payload.size() < 8) return true;
    const Vehicle::LiveChannel *ch = channel(get_u16le(req.payload.data()), host);
    return !ch || ch->rx.size() >= get_u16le(req.payload.data() + 2);
}

// Waits only for a fetch with a nonzero time-out that is not already satisfiable, and never in
// stream mode.
uint32_t Device::fetch_wait_ms(const Request &req, int host) const {
    if (req.cmd != CMD_FETCH || req.payload.size() < 8 || state.stream_frames) return 0;
    uint32_t timeout = get_u32le(req.payload.data() + 4);
    return timeout && !fetch_ready(req, host) ? timeout : 0;
}

// As many frames as were asked for and fit the response; they are not stored anywhere.
std::vector<uint8_t> Device::stream_block(uint16_t max) {
    // Data bytes run 0, 1, 2, … up to min(stream_frames, MAX_MSG_DATA) bytes. The frame count is
    // capped both by max and by how many frames fit after the 4-byte header. Each frame gets a
    // fresh timestamp.
    RxFrame f;
    f.protocol = PROTO_CAN;
    f.data.resize(std::min<size_t>(state.stream_frames, MAX_MSG_DATA));
    for (size_t i = 0; i < f.data.size(); ++i)
        f.data[i] = static_cast<uint8_t>(i);
    f.extra_data_index = static_cast<uint16_t>(f.data.size());
    const size_t size = rx_frame_size(f.data.size());
    uint16_t n =
        static_cast<uint16_t>(std::min<size_t>(max, (MAX_RESPONSE_PAYLOAD - FETCH_HEADER) / size));
    std::vector<uint8_t> p = status_and_u16(ST_OK, n);
    p.reserve(FETCH_HEADER + n * size);
    for (uint16_t i = 0; i < n; ++i) {
        f.timestamp = vehicle.now_us();
        put_rx_frame(p, f);
    }
    return p;
}

// Up to max queued frames, as many as fit the response. The caller has waited already when
// the request has a time-out (fetch_wait_ms).
std::vector<uint8_t> Device::on_fetch(const Request &req) {
    const uint8_t *p = req.payload.data();
    if (req.payload.size() < 8) return status_payload(ST_FAILED);
    // Counts every fetch that has a full payload, including stream-mode fetches and fetches on
    // unknown channels.
    ++vehicle.fetches;
    const uint16_t max = get_u16le(p + 2);
    const uint32_t timeout = get_u32le(p + 4);
    if (state.stream_frames) return stream_block(max);
    Vehicle::LiveChannel *ch = channel(get_u16le(p));
    if (!ch) return status_payload(ST_INVALID_CHANNEL_ID);

    const size_t queued = ch->rx.size();
    std::vector<uint8_t> out = status_and_u16(ST_OK, 0);
    uint16_t count = 0;
    // Stops at max, at an empty queue, or when the next frame would not fit; frames left behind
    // stay queued.
    while (count < max && !ch->rx.empty() &&
           out.size() + rx_frame_size(ch->rx.front().data.size()) <= MAX_RESPONSE_PAYLOAD) {
        put_rx_frame(out, ch->rx.front());
        ch->rx.pop_front();
        ++count;
    }
    set_count(out, count);
    uint16_t st = ST_OK;
    // The status comes from the queue size before popping. Example: max 5, a time-out, and 3
    // queued returns the 3 frames with TIME_OUT. Without a time-out, BUFFER_EMPTY appears only
    // when nothing was queued.
    if (timeout && queued < max)
        st = ST_TIME_OUT;
    else if (!timeout && queued == 0)
        st = ST_BUFFER_EMPTY;
    out[0] = static_cast<uint8_t>(st);
    out[1] = static_cast<uint8_t>(st >> 8);
    return out;
}

// All or nothing: a malformed or refused message sends none of them.
std::vector<uint8_t> Device::on_write(const Request &req) {
    const std::vector<uint8_t> &pl = req.payload;
    if (pl.size() < WRITE_HEADER) return status_and_u16(ST_INVALID_MSG, 0);
    Vehicle::LiveChannel *ch = channel(get_u16le(pl.data()));
    if (!ch) return status_and_u16(ST_INVALID_CHANNEL_ID, 0);
    const uint16_t count = get_u16le(pl.data() + 2);

    std::vector<TxMessage> msgs;
    size_t pos = WRITE_HEADER;
    for (uint16_t i = 0; i < count; ++i) {
        // pos only moves past records already checked to fit, so pl.size() - pos cannot wrap.
        if (pl.size() - pos < TX_RECORD_HEADER) return status_and_u16(ST_INVALID_MSG, 0);
        const uint8_t *r = pl.data() + pos;
        TxMessage m;
        m.protocol = get_u32le(r);
        m.tx_flags = get_u32le(r + 4);
        const uint16_t size = get_u16le(r + 8);
        m.extra_data_index = get_u16le(r + 10);
        if (pl.size() - pos < tx_record_size(size)) return status_and_u16(ST_INVALID_MSG, 0);
        m.data.assign(r + TX_RECORD_HEADER, r + TX_RECORD_HEADER + size);
        msgs.push_back(std::move(m));
        pos += tx_record_size(size);
    }
    // Stored after parsing succeeds but before the checks below, so a refused write is still
    // recorded.
    vehicle.last_write = msgs;

    const uint32_t proto = ch->info.protocol;
    for (const TxMessage &m : msgs) {
        if (m.protocol != proto) return status_and_u16(ST_MSG_PROTOCOL_ID, 0);
        const size_t n = m.data.size();
        const size_t limit = is_can(proto) ? 12 : MAX_MSG_DATA;
        // Data must be 4 to 12 bytes on CAN channels, or 4 to MAX_MSG_DATA bytes otherwise.
        if (n < 4 || n > limit) return status_and_u16(ST_INVALID_MSG, 0);
        if (is_iso15765(proto) && !vehicle.has_flow_control(*ch, m.data))
            return status_and_u16(ST_NO_FLOW_CONTROL, 0);
    }
    // Messages beyond accept_limit are quietly not sent; the reply still says OK, with the smaller
    // count.
    const size_t accepted = std::min<size_t>(msgs.size(), state.accept_limit);
    for (size_t i = 0; i < accepted; ++i)
        vehicle.transmit(*ch, msgs[i], state.vin);
    return status_and_u16(ST_OK, static_cast<uint16_t>(accepted));
}

std::vector<uint8_t> Device::on_start_periodic(const Request &req) {
    const uint8_t *p = req.payload.data();
    // Data starts at offset 14 and is at most 12 bytes, so it ends by byte 26, inside the 28
    // required.
    if (req.payload.size() < 28) return status_payload(ST_FAILED);
    Vehicle::LiveChannel *ch = channel(get_u16le(p));
    if (!ch) return status_payload(ST_INVALID_CHANNEL_ID);
    Periodic per;
    per.tx_flags = get_u32le(p + 4);
    per.interval_ms = get_u32le(p + 8);
    const uint16_t size = get_u16le(p + 12);
    if (size == 0 || size > 12) return status_payload(ST_INVALID_MSG);
    per.data.assign(p + 14, p + 14 + size);
    uint16_t id = 0;
    uint16_t st = vehicle.add_periodic(*ch, per, id);
    return st == ST_OK ? status_and_u16(ST_OK, id) : status_payload(st);
}

// The ID is looked up only among this channel's periodic messages.
std::vector<uint8_t> Device::on_stop_periodic(const Request &req) {
    const uint8_t *p = req.payload.data();
    if (req.payload.size() < 4) return status_payload(ST_FAILED);
    Vehicle::LiveChannel *ch = channel(get_u16le(p));
    if (!ch) return status_payload(ST_INVALID_CHANNEL_ID);
    const uint16_t id = get_u16le(p + 2);
    auto &v = ch->periodics;
    auto it = std::find_if(v.begin(), v.end(),
                           [id](const Vehicle::LivePeriodic &lp) { return lp.p.id == id; });
    if (it == v.end()) return status_payload(ST_INVALID_MSG_ID);
    v.erase(it);
    return status_payload(ST_OK);
}

std::vector<uint8_t> Device::on_start_filter(const Request &req) {
    const uint8_t *p = req.payload.data();
    // Fixed 40-byte layout: channel at 0, type at 4, mask size at 5, flow-control data at 6..11,
    // flags at 12, mask at 16..27, pattern at 28..39. This handler checks neither the type nor the
    // mask size.
    if (req.payload.size() < 40) return status_payload(ST_FAILED);
    Vehicle::LiveChannel *ch = channel(get_u16le(p));
    if (!ch) return status_payload(ST_INVALID_CHANNEL_ID);
    Filter f;
    f.type = p[4];
    f.mask_size = p[5];
    memcpy(f.flow_control.data(), p + 6, f.flow_control.size());
    f.tx_flags = get_u32le(p + 12);
    memcpy(f.mask.data(), p + 16, f.mask.size());
    memcpy(f.pattern.data(), p + 28, f.pattern.size());
    uint16_t id = 0;
    uint16_t st = vehicle.add_filter(*ch, f, id);
    return st == ST_OK ? status_and_u16(ST_OK, id) : status_payload(st);
}

// Removes the filter only from this channel's list; an unknown ID gives INVALID_FILTER_ID.
std::vector<uint8_t> Device::on_stop_filter(const Request &req) {
    const uint8_t *p = req.payload.data();
    if (req.payload.size() < 4) return status_payload(ST_FAILED);
    Vehicle::LiveChannel *ch = channel(get_u16le(p));
    if (!ch) return status_payload(ST_INVALID_CHANNEL_ID);
    const uint16_t id = get_u16le(p + 2);
    auto &v = ch->info.filters;
    auto it = std::find_if(v.begin(), v.end(), [id](const Filter &f) { return f.id == id; });
    if (it == v.end()) return status_payload(ST_INVALID_FILTER_ID);
    v.erase(it);
    return status_payload(ST_OK);
}

} // namespace vcisim
