/*
 * Produces the changing data of broadcast frames and reads candump logs into frames timed from the
 * log's first entry. LiveBroadcast keeps one ramp value and direction per signal, in step with
 * b.signals, and next_frame() writes counters and ramps, then checksums, before advancing its
 * state. parse_candump() hands each non-blank line to parse_line() and turns the absolute time
 * stamps into offsets.
 */
#include "vehicle/sim_traffic.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace vcisim {

// The first transmission falls one period after construction; every ramp starts at its minimum and
// rising.
LiveBroadcast::LiveBroadcast(Broadcast bc, SimClock::time_point now)
    : b(std::move(bc)), due(now + std::chrono::milliseconds(b.period_ms)) {
    for (const Signal &s : b.signals) {
        ramp_.push_back(s.min);
        falling_.push_back(false);
    }
}

CanData LiveBroadcast::next_frame() {
    CanData d = b.data;
    for (size_t i = 0; i < b.signals.size(); ++i) {
        const Signal &s = b.signals[i];
        if (s.kind == Signal::COUNTER) {
            // The counter is the number of frames already built, so with modulo 16 the byte reads
            // 0..15 and repeats.
            d[s.byte] = static_cast<uint8_t>(count_ % s.modulo);
        } else if (s.kind == Signal::RAMP) {
            // The value is written before it moves, high byte first when size is 2.
            uint32_t v = ramp_[i];
            for (size_t k = 0; k < s.size; ++k)
                d[s.byte + k] = static_cast<uint8_t>(v >> (8 * (s.size - 1 - k)));
            if (falling_[i])
                v = v >= s.min + s.step ? v - s.step : s.min;
            else
                v = v + s.step <= s.max ? v + s.step : s.max;
            // Reaching either bound turns the ramp: min 0, max 255, step 100 gives 0, 100, 200,
            // 255, 155, 55, 0, 100.
            if (v == s.max || v == s.min) falling_[i] = v == s.max;
            ramp_[i] = v;
        }
    }
    // Checksums last: the sum of every other byte.
    for (const Signal &s : b.signals) {
        if (s.kind != Signal::CHECKSUM) continue;
        uint32_t sum = 0;
        for (size_t k = 0; k < d.size(); ++k)
            if (k != s.byte) sum += d[k];
        // Only the low 8 bits of the sum are kept: bytes 01 02 03 with the checksum in byte 3 give
        // 06.
        d[s.byte] = static_cast<uint8_t>(sum);
    }
    ++count_;
    return d;
}

namespace {

bool hex_value(const std::string &s, uint64_t &v) {
    // At most 16 hex digits, so the value always fits 64 bits.
    if (s.empty() || s.size() > 16) return false;
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    v = strtoull(s.c_str(), nullptr, 16);
    return true;
}

// "(1436509052.249713) can0 123#DEADBEEF"; false with a reason otherwise.
bool parse_line(const std::string &line, uint64_t &time_us, LogFrame &f, std::string &why) {
    std::istringstream in(line);
    std::string stamp, iface, frame;
    if (!(in >> stamp >> iface >> frame) || stamp.size() < 3 || stamp.front() != '(' ||
        stamp.back() != ')') {
        why = "expected \"(SECONDS) INTERFACE ID#DATA\"";
        return false;
    }
    const std::string t = stamp.substr(1, stamp.size() - 2);
    const size_t dot = t.find('.');
    auto digits = [](const std::string &s) {
        return !s.empty() && s.size() <= 12 &&
               s.find_first_not_of("0123456789") == std::string::npos;
    };
    // The time stamp needs 1 to 12 digits of seconds and exactly 6 digits of microseconds.
    if (dot == std::string::npos || !digits(t.substr(0, dot)) || t.size() - dot - 1 != 6 ||
        !digits(t.substr(dot + 1))) {
        why = "bad time stamp " + stamp;
        return false;
    }
    time_us = std::stoull(t.substr(0, dot)) * 1000000 + std::stoull(t.substr(dot + 1));
    const size_t hash = frame.find('#');
    uint64_t id = 0;
    // Three hex digits mean an 11-bit identifier up to 7FF, eight digits a 29-bit one.
    if (hash == std::string::npos || (hash != 3 && hash != 8) ||
        !hex_value(frame.substr(0, hash), id) || id > 0x1FFFFFFF || (hash == 3 && id > 0x7FF)) {
        why = "bad identifier in " + frame;
        return false;
    }
    f.id = static_cast<uint32_t>(id);
    f.ext = hash == 8;
    std::string data = frame.substr(hash + 1);
    if (!data.empty() && data[0] == '#') {
        why = "CAN FD frames are not replayed";
        return false;
    }
    if (!data.empty() && data[0] == 'R') data.clear(); // remote frame: no data
    uint64_t byte = 0;
    // Data must come in hex pairs, at most 16 digits, that is 8 bytes.
    if (data.size() % 2 || data.size() > 16) {
        why = "bad data in " + frame;
        return false;
    }
    f.data.clear();
    for (size_t i = 0; i < data.size(); i += 2) {
        if (!hex_value(data.substr(i, 2), byte)) {
            why = "bad data in " + frame;
            return false;
        }
        f.data.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

} // namespace

bool parse_candump(const std::string &text, std::vector<LogFrame> &frames, std::string &error) {
    std::istringstream in(text);
    std::string line;
    uint64_t first = 0;
    frames.clear();
    for (size_t no = 1; std::getline(in, line); ++no) {
        // Blank lines are skipped but still counted, so line numbers in errors match the text.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        LogFrame f;
        uint64_t t = 0;
        std::string why;
        if (!parse_line(line, t, f, why)) {
            error = "line " + std::to_string(no) + ": " + why;
            return false;
        }
        if (frames.empty()) first = t;
        // Offsets run from the first frame's time; a later line with an earlier stamp stops the
        // parse, leaving the frames read so far in frames.
        if (t < first) {
            error = "line " + std::to_string(no) + ": time stamp before the first frame";
            return false;
        }
        f.offset_us = t - first;
        frames.push_back(std::move(f));
    }
    return true;
}

} // namespace vcisim
