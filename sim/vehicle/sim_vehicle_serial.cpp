// The vehicle's K-line (ISO 9141, ISO 14230) and J1850 buses: a host's message is a header
// (and on ISO 14230 a length byte) followed by the service bytes, without checksum or CRC;
// the ECU on the target address answers with a header of its own.
#include "vehicle/sim_vehicle.h"

namespace vcisim {

namespace {

constexpr uint8_t KLINE_FUNCTIONAL = 0x33; // ISO 14230 functional target
constexpr uint8_t OBD_FUNCTIONAL = 0x6A;   // ISO 9141 and J1850 functional target
constexpr uint8_t OBD_ANSWER = 0x48, OBD_ANSWER_TARGET = 0x6B;
constexpr uint8_t KWP_PHYSICAL = 0x80, KWP_FUNCTIONAL = 0xC0, KWP_MODE = 0xC0;

// The request's target, source and service bytes; false when it is too short.
bool split(uint32_t protocol, const std::vector<uint8_t> &m, uint8_t &target, uint8_t &source,
           bool &functional, std::vector<uint8_t> &service) {
    if (m.size() < 4) return false;
    size_t start = 3;
    target = m[1];
    source = m[2];
    if (protocol == PROTO_ISO14230 || protocol == PROTO_ISO14230_PS) {
        const size_t len = m[0] & 0x3F ? m[0] & 0x3F : m[3];
        start = m[0] & 0x3F ? 3 : 4;
        if (m.size() < start + len || len == 0) return false;
        functional = (m[0] & KWP_MODE) == KWP_FUNCTIONAL || target == KLINE_FUNCTIONAL;
        service.assign(m.begin() + static_cast<std::ptrdiff_t>(start),
                       m.begin() + static_cast<std::ptrdiff_t>(start + len));
        return true;
    }
    functional = target == OBD_FUNCTIONAL;
    service.assign(m.begin() + static_cast<std::ptrdiff_t>(start), m.end());
    return true;
}

} // namespace

bool is_kline(uint32_t protocol) {
    return protocol == PROTO_ISO9141 || protocol == PROTO_ISO14230 ||
           protocol == PROTO_ISO9141_PS || protocol == PROTO_ISO14230_PS;
}

bool is_j1850(uint32_t protocol) {
    return protocol == PROTO_J1850VPW || protocol == PROTO_J1850PWM ||
           protocol == PROTO_J1850VPW_PS || protocol == PROTO_J1850PWM_PS;
}

void Vehicle::transmit_serial(LiveChannel &ch, const TxMessage &msg, const std::string &vin) {
    const uint32_t protocol = ch.info.protocol;
    uint8_t target = 0, source = 0;
    bool functional = false;
    std::vector<uint8_t> service;
    if (!split(protocol, msg.data, target, source, functional, service)) return;
    const bool kwp = protocol == PROTO_ISO14230 || protocol == PROTO_ISO14230_PS;
    for (Ecu &e : ecus_) {
        const uint8_t address =
            is_j1850(protocol) ? e.model().j1850_address : e.model().kline_address;
        if (!address || (!functional && target != address)) continue;
        const std::vector<uint8_t> answer = e.answer(service, functional, vin);
        if (answer.empty() || (kwp && answer.size() > 0xFF)) continue;
        RxFrame r;
        r.protocol = protocol;
        r.timestamp = now_us();
        if (kwp && answer.size() <= 0x3F) {
            r.data = {static_cast<uint8_t>(KWP_PHYSICAL | answer.size()), source, address};
        } else if (kwp) {
            r.data = {KWP_PHYSICAL, source, address, static_cast<uint8_t>(answer.size())};
        } else if (functional) {
            r.data = {OBD_ANSWER, OBD_ANSWER_TARGET, address};
        } else {
            r.data = {msg.data[0], source, address};
        }
        r.data.insert(r.data.end(), answer.begin(), answer.end());
        r.extra_data_index = static_cast<uint16_t>(r.data.size());
        if (passes(ch, r, false)) queue(ch, std::move(r));
    }
}

} // namespace vcisim
