/*
 * Simulates one diagnostic ECU described by an EcuModel: answer() takes a request and returns the
 * reply bytes, or empty for no reply. It first falls back to the default session when more than
 * `s3_ms` passed since the previous request, strips the suppress bit from sub-function services
 * and hands the request to serve(), which dispatches to a handler per service. It then filters the
 * result: oversize answers become NRC 0x14, some negatives are withheld from functional requests,
 * and suppressed positives are dropped. Session, unlock and seed state, started routines, the
 * download in progress, the remaining DTCs and the last completed image persist between calls.
 */
#include "vehicle/sim_ecu.h"

#include <algorithm>
#include <utility>

namespace vcisim {

namespace {

constexpr uint8_t NRC_SERVICE_NOT_SUPPORTED = 0x11;
constexpr uint8_t NRC_SUBFUNCTION_NOT_SUPPORTED = 0x12;
constexpr uint8_t NRC_LENGTH = 0x13;
constexpr uint8_t NRC_RESPONSE_TOO_LONG = 0x14;
constexpr uint8_t NRC_CONDITIONS = 0x22;
constexpr uint8_t NRC_SEQUENCE = 0x24;
constexpr uint8_t NRC_OUT_OF_RANGE = 0x31;
constexpr uint8_t NRC_SECURITY_DENIED = 0x33;
constexpr uint8_t NRC_INVALID_KEY = 0x35;
constexpr uint8_t NRC_DOWNLOAD_NOT_ACCEPTED = 0x70;
constexpr uint8_t NRC_TRANSFER_SUSPENDED = 0x71;
constexpr uint8_t NRC_WRONG_BLOCK_COUNTER = 0x73;
constexpr uint8_t NRC_NOT_IN_SESSION = 0x7F;
constexpr uint8_t SUPPRESS_POSITIVE = 0x80;
constexpr uint8_t SESSION_DEFAULT = 1;
constexpr uint8_t SESSION_PROGRAMMING = 2;
// Largest download size request_download() accepts: 16 MiB.
constexpr uint32_t MAX_IMAGE = 16u << 20;
constexpr size_t MAX_ANSWER = 4095; // the longest ISO 15765 message

// answer() recognises negatives by exactly this three-byte shape.
std::vector<uint8_t> negative(uint8_t sid, uint8_t nrc) {
    return {0x7F, sid, nrc};
}

// Writes the low `bytes` bytes of v, most significant first: v 0x123456 with bytes 2 gives 34 56.
void put_be(std::vector<uint8_t> &out, uint32_t v, size_t bytes) {
    for (size_t i = bytes; i-- > 0;)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads up to four bytes big-endian; more would shift bytes out of the 32-bit result.
uint32_t get_be(const uint8_t *p, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

// Negative answers a functional request does not get.
bool silent_on_functional(uint8_t nrc) {
    return nrc == NRC_SERVICE_NOT_SUPPORTED || nrc == NRC_SUBFUNCTION_NOT_SUPPORTED ||
           nrc == NRC_OUT_OF_RANGE || nrc == 0x7E || nrc == NRC_NOT_IN_SESSION;
}

} // namespace

// Other EcuModel fields keep their defaults.
VehicleModel builtin_vehicle() {
    EcuModel e;
    e.name = "engine";
    e.request_id = 0x7E0;
    e.response_id = 0x7E8;
    e.kline_address = 0x10;
    e.j1850_address = 0x10;
    VehicleModel v;
    v.ecus.push_back(e);
    return v;
}

// The DTCs are copied so clearing them leaves the model unchanged.
Ecu::Ecu(EcuModel model) : model_(std::move(model)), dtcs_(model_.dtcs) {}

// `functional` is only set when the width matches; the ECU takes its own request id or the
// functional id of its width.
bool Ecu::addressed(uint32_t id, bool ext, bool &functional) const {
    if (ext != model_.ext) return false;
    functional = id == (ext ? FUNCTIONAL_ID_29 : FUNCTIONAL_ID);
    return functional || id == model_.request_id;
}

bool Ecu::slow(uint8_t sid) const {
    const auto &s = model_.slow_services;
    return std::find(s.begin(), s.end(), sid) != s.end();
}

// Started routines and DTCs are not reset here.
void Ecu::default_session() {
    session_ = SESSION_DEFAULT;
    unlocked_ = seed_sent_ = false;
    download_ = {};
}

std::vector<uint8_t> Ecu::answer(const std::vector<uint8_t> &req, bool functional,
                                 const std::string &vin,
                                 std::chrono::steady_clock::time_point now) {
    // Empty requests get no reply; serve() reads req[0] unchecked.
    if (req.empty()) return {};
    // Example: with s3_ms 5000, a request 6 s after the previous one in the programming session is
    // handled in the default session, so a download request then gets NRC 0x7F. Every request,
    // even a refused one, restarts the timer.
    if (session_ != SESSION_DEFAULT &&
        now - last_request_ > std::chrono::milliseconds(model_.s3_ms))
        default_session();
    last_request_ = now;
    const uint8_t sid = req[0];
    const bool subfn = sid == 0x10 || sid == 0x11 || sid == 0x3E || sid == 0x31;
    const bool suppress = subfn && req.size() >= 2 && (req[1] & SUPPRESS_POSITIVE);
    std::vector<uint8_t> r = req;
    // Handlers see the plain sub-function: 3E 80 becomes 3E 00, is answered 7E 00, and that
    // positive is then suppressed.
    if (suppress) r[1] &= static_cast<uint8_t>(~SUPPRESS_POSITIVE);
    std::vector<uint8_t> a = serve(r, vin);
    if (a.size() > MAX_ANSWER) a = negative(sid, NRC_RESPONSE_TOO_LONG);
    const bool neg = a.size() == 3 && a[0] == 0x7F;
    if (neg && functional && silent_on_functional(a[2])) return {};
    // Suppression only hides positives; negatives are still sent.
    if (!neg && suppress) return {};
    return a;
}

std::vector<uint8_t> Ecu::serve(const std::vector<uint8_t> &req, const std::string &vin) {
    const uint8_t sid = req[0];
    const size_t n = req.size();
    switch (sid) {
    case 0x10:
        if (n != 2) return negative(sid, NRC_LENGTH);
        if (req[1] < 1 || req[1] > 3) return negative(sid, NRC_SUBFUNCTION_NOT_SUPPORTED);
        // Entering a different session drops unlock, seed and download; repeating the current
        // session keeps them.
        if (req[1] != session_) default_session();
        session_ = req[1];
        return {0x50, req[1], 0x00, 0x32, 0x01, 0xF4};
    case 0x3E:
        if (n != 2) return negative(sid, NRC_LENGTH);
        if (req[1] != 0) return negative(sid, NRC_SUBFUNCTION_NOT_SUPPORTED);
        return {0x7E, 0x00};
    case 0x11:
        if (n != 2) return negative(sid, NRC_LENGTH);
        if (req[1] < 1 || req[1] > 3) return negative(sid, NRC_SUBFUNCTION_NOT_SUPPORTED);
        // Reset also forgets started routines, so they must be started again.
        default_session();
        started_.clear();
        return {0x51, req[1]};
    case 0x22:
        return read_dids(req, vin);
    case 0x19:
    case 0x14:
        // Without DTCs both services fall through to "not supported".
        if (!model_.has_dtcs) break;
        if (sid == 0x19) return read_dtcs(req);
        if (n != 4) return negative(sid, NRC_LENGTH);
        {
            const uint32_t group = get_be(req.data() + 1, 3);
            auto gone = [group](const Dtc &d) { return group == 0xFFFFFF || d.code == group; };
            // Group FFFFFF clears every DTC; any other group must equal a stored code, or NRC
            // 0x31. Example: 14 FF FF FF erases all and answers 54.
            if (group != 0xFFFFFF && std::none_of(dtcs_.begin(), dtcs_.end(), gone))
                return negative(sid, NRC_OUT_OF_RANGE);
            dtcs_.erase(std::remove_if(dtcs_.begin(), dtcs_.end(), gone), dtcs_.end());
        }
        return {0x54};
    case 0x27:
        if (model_.has_security) return security(req);
        break;
    case 0x31:
        if (!model_.routines.empty()) return routine(req);
        break;
    case 0x34:
        if (model_.programming) return request_download(req);
        break;
    case 0x36:
        if (model_.programming) return transfer_data(req);
        break;
    case 0x37:
        if (model_.programming) return transfer_exit(req);
        break;
    default:
        break;
    }
    return negative(sid, NRC_SERVICE_NOT_SUPPORTED);
}

std::vector<uint8_t> Ecu::read_dids(const std::vector<uint8_t> &req, const std::string &vin) {
    // The request is the service byte plus pairs of DID bytes, so valid sizes are odd: 22 F1 90
    // has size 3.
    if (req.size() < 3 || req.size() % 2 == 0) return negative(0x22, NRC_LENGTH);
    std::vector<uint8_t> a = {0x62};
    for (size_t i = 1; i + 1 < req.size(); i += 2) {
        const uint16_t did = static_cast<uint16_t>(req[i] << 8 | req[i + 1]);
        auto it = model_.dids.find(did);
        a.push_back(req[i]);
        a.push_back(req[i + 1]);
        // Model DIDs take precedence over the VIN; one unknown DID fails the whole request.
        if (it != model_.dids.end())
            a.insert(a.end(), it->second.begin(), it->second.end());
        else if (did == 0xF190 && model_.vin_did)
            a.insert(a.end(), vin.begin(), vin.end());
        else
            return negative(0x22, NRC_OUT_OF_RANGE);
    }
    return a;
}

// 01: number of DTCs matching a status mask; 02: the DTCs themselves.
std::vector<uint8_t> Ecu::read_dtcs(const std::vector<uint8_t> &req) {
    // Checks run length, then sub-function, then exact length, so a wrong sub-function is reported
    // before a wrong size.
    if (req.size() < 2) return negative(0x19, NRC_LENGTH);
    if (req[1] != 0x01 && req[1] != 0x02) return negative(0x19, NRC_SUBFUNCTION_NOT_SUPPORTED);
    if (req.size() != 3) return negative(0x19, NRC_LENGTH);
    const uint8_t mask = req[2];
    std::vector<uint8_t> a = {0x59, req[1], 0xFF};
    uint16_t count = 0;
    for (const Dtc &d : dtcs_) {
        // A DTC matches when any of its status bits is in the mask.
        if (!(d.status & mask)) continue;
        ++count;
        if (req[1] == 0x02) {
            put_be(a, d.code, 3);
            a.push_back(d.status);
        }
    }
    if (req[1] == 0x01) {
        a.push_back(0x01); // ISO 14229-1 DTC format
        put_be(a, count, 2);
    }
    return a;
}

std::vector<uint8_t> Ecu::security(const std::vector<uint8_t> &req) {
    if (req.size() < 2) return negative(0x27, NRC_LENGTH);
    // Security access is refused in the default session.
    if (session_ == SESSION_DEFAULT) return negative(0x27, NRC_NOT_IN_SESSION);
    const uint8_t level = model_.security_level;
    if (req[1] == level) {
        if (req.size() != 2) return negative(0x27, NRC_LENGTH);
        std::vector<uint8_t> a = {0x67, level};
        // Once unlocked the seed is zero and no seed counts as sent, so a key after it is a
        // sequence error.
        put_be(a, unlocked_ ? 0 : model_.seed, 4); // unlocked: a zero seed
        seed_sent_ = !unlocked_;
        return a;
    }
    if (req[1] != level + 1) return negative(0x27, NRC_SUBFUNCTION_NOT_SUPPORTED);
    if (req.size() != 6) return negative(0x27, NRC_LENGTH);
    if (!seed_sent_) return negative(0x27, NRC_SEQUENCE);
    // The seed is used up by any key, right or wrong, so a retry needs a new seed.
    seed_sent_ = false;
    // Example: seed 0x11223344, key_xor 0x0F0F0F0F and key_add 1 expect key 0x1E2D3C4C; the sum
    // wraps at 32 bits.
    if (get_be(req.data() + 2, 4) != ((model_.seed ^ model_.key_xor) + model_.key_add))
        return negative(0x27, NRC_INVALID_KEY);
    unlocked_ = true;
    return {0x67, req[1]};
}

std::vector<uint8_t> Ecu::routine(const std::vector<uint8_t> &req) {
    if (req.size() < 4) return negative(0x31, NRC_LENGTH);
    const uint8_t type = req[1];
    if (type < 1 || type > 3) return negative(0x31, NRC_SUBFUNCTION_NOT_SUPPORTED);
    const uint16_t rid = static_cast<uint16_t>(req[2] << 8 | req[3]);
    auto it = model_.routines.find(rid);
    if (it == model_.routines.end()) return negative(0x31, NRC_OUT_OF_RANGE);
    // Type 1 starts, 2 stops, 3 asks for results; stop and results need a started routine. Stop
    // clears the flag, start and results set it, and only start and results carry the routine's
    // data.
    if (type != 1 && !started_[rid]) return negative(0x31, NRC_SEQUENCE);
    started_[rid] = type != 2;
    std::vector<uint8_t> a = {0x71, type, req[2], req[3]};
    if (type != 2) a.insert(a.end(), it->second.begin(), it->second.end());
    return a;
}

// 34 format, address-and-length format, address, size.
std::vector<uint8_t> Ecu::request_download(const std::vector<uint8_t> &req) {
    if (session_ != SESSION_PROGRAMMING) return negative(0x34, NRC_NOT_IN_SESSION);
    if (model_.has_security && !unlocked_) return negative(0x34, NRC_SECURITY_DENIED);
    if (req.size() < 3) return negative(0x34, NRC_LENGTH);
    // Low nibble is the address length, high nibble the size length: 0x44 means four each and a
    // request of 11 bytes.
    const size_t alen = req[2] & 0x0F, slen = req[2] >> 4;
    if (alen < 1 || alen > 4 || slen < 1 || slen > 4) return negative(0x34, NRC_OUT_OF_RANGE);
    if (req.size() != 3 + alen + slen) return negative(0x34, NRC_LENGTH);
    // A second download request while one is active is refused.
    if (download_.active) return negative(0x34, NRC_CONDITIONS);
    const uint32_t size = get_be(req.data() + 3 + alen, slen);
    if (size == 0 || size > MAX_IMAGE) return negative(0x34, NRC_DOWNLOAD_NOT_ACCEPTED);
    download_ = {};
    download_.active = true;
    download_.size = size;
    // Announces that the maximum block length follows in two bytes.
    std::vector<uint8_t> a = {0x74, 0x20};
    put_be(a, model_.max_block, 2);
    return a;
}

// A block repeated with the last counter is acknowledged and not stored again.
std::vector<uint8_t> Ecu::transfer_data(const std::vector<uint8_t> &req) {
    if (!download_.active) return negative(0x36, NRC_SEQUENCE);
    // The length compared with max_block includes the service byte and the counter.
    if (req.size() < 2 || req.size() > model_.max_block) return negative(0x36, NRC_LENGTH);
    const uint8_t seq = req[1];
    // Example: after block 1 was stored the next counter is 2, so resending block 1 is answered 76
    // 01 without storing it twice.
    if (seq == static_cast<uint8_t>(download_.next_seq - 1) && !download_.data.empty())
        return {0x76, seq};
    if (seq != download_.next_seq) return negative(0x36, NRC_WRONG_BLOCK_COUNTER);
    // Data beyond the size announced in the download request suspends the transfer.
    if (download_.data.size() + req.size() - 2 > download_.size)
        return negative(0x36, NRC_TRANSFER_SUSPENDED);
    download_.data.insert(download_.data.end(), req.begin() + 2, req.end());
    ++download_.next_seq;
    return {0x76, seq};
}

std::vector<uint8_t> Ecu::transfer_exit(const std::vector<uint8_t> &req) {
    if (req.size() != 1) return negative(0x37, NRC_LENGTH);
    // Exit succeeds only when exactly the announced size arrived; the image replaces the previous
    // one and the download ends.
    if (!download_.active || download_.data.size() != download_.size)
        return negative(0x37, NRC_SEQUENCE);
    image_ = std::move(download_.data);
    download_ = {};
    return {0x77};
}

} // namespace vcisim
