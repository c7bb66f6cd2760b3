/*
 * Turns the simulator's test-facing records into single lines of space-separated name=value
 * fields, and turns those lines back into records. Each record has one template, such as
 * state_fields or record_fields, that lists its fields once. That template runs with a Writer to
 * encode and with a Reader to decode, so both directions always use the same names in the same
 * order. encode_with runs the list over a copy, because the lists take the record by non-const
 * reference. decode_with first splits the line into a name-to-text map, and then each listed field
 * looks itself up. Numbers travel in decimal, texts and byte strings as lowercase hex, and lists
 * comma-separated, so no written value holds a space.
 */
#include "sim_control_codec.h"

#include <cstdlib>
#include <map>
#include <sstream>

namespace vcisim {

namespace {

using Fields = std::map<std::string, std::string>;

// Writes one field: numbers in decimal, bytes and texts in hex, lists comma-separated.
struct Writer {
    // The line built so far; field puts one space before every field except the first.
    std::string out;
    void field(const char *name, const std::string &value) {
        if (!out.empty()) out += ' ';
        out += name;
        out += '=';
        out += value;
    }
    // Picks the encoding through overload resolution on text, so a field type with no matching
    // overload fails to compile rather than being written in some default form.
    template <class T> void operator()(const char *name, const T &v) { field(name, text(v)); }

    // Reader::parse accepts exactly these two spellings for bool.
    static std::string text(bool v) { return v ? "1" : "0"; }
    // to_string promotes the byte to int, so 7 becomes "7" and not a raw character.
    static std::string text(uint8_t v) { return std::to_string(v); }
    static std::string text(uint16_t v) { return std::to_string(v); }
    static std::string text(uint32_t v) { return std::to_string(v); }
    static std::string text(uint64_t v) { return std::to_string(v); }
    static std::string text(int v) { return std::to_string(v); }
    // A text travels as the hex of its bytes, e.g. "AB" becomes "4142", so spaces and '=' inside
    // it cannot split the line.
    static std::string text(const std::string &v) {
        return to_hex(std::vector<uint8_t>(v.begin(), v.end()));
    }
    static std::string text(const std::vector<uint8_t> &v) { return to_hex(v); }
    // Overload resolution prefers this over the generic array overload below, so byte arrays
    // become one hex string while other arrays become comma lists.
    template <size_t N> static std::string text(const std::array<uint8_t, N> &v) {
        return to_hex(std::vector<uint8_t>(v.begin(), v.end()));
    }
    template <class T, size_t N> static std::string text(const std::array<T, N> &v) {
        return list(v);
    }
    static std::string text(const std::vector<uint16_t> &v) { return list(v); }
    // Entries come out in ascending key order as key:hex, e.g. {3:{0x01,0xff}, 10:{}} becomes
    // "3:01ff,10:"; an empty map gives "".
    static std::string text(const std::map<uint16_t, std::vector<uint8_t>> &v) {
        std::string s;
        for (const auto &e : v)
            s += (s.empty() ? "" : ",") + std::to_string(e.first) + ":" + to_hex(e.second);
        return s;
    }
    // Elements are joined with commas and no trailing separator, e.g. {1,20} becomes "1,20"; an
    // empty list gives "".
    template <class L> static std::string list(const L &v) {
        std::string s;
        for (const auto &x : v)
            s += (s.empty() ? "" : ",") + std::to_string(x);
        return s;
    }
};

// Succeeds only when strtoull consumed the whole text and the value is at most max, e.g. "300"
// with max 255 fails and "12a" fails at the trailing 'a'. Empty text is refused before strtoull is
// called.
bool number(const std::string &text, unsigned long long max, unsigned long long &out) {
    if (text.empty()) return false;
    char *end = nullptr;
    out = strtoull(text.c_str(), &end, 10);
    return *end == '\0' && out <= max;
}

// getline yields no piece after a trailing separator but keeps inner empty ones: "1,2," gives
// ["1","2"] and "1,,2" gives ["1","","2"]. Empty text gives no parts, which matches what Writer
// writes for an empty list.
std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    return parts;
}

// Reads the fields a Writer wrote; a missing field keeps its value, a bad one fails.
struct Reader {
    // Field name to raw value text, filled by reader_of before any field is read.
    Fields fields;
    // Sticky: once a present field fails to parse it stays false, while the remaining fields are
    // still read.
    bool ok = true;
    template <class T> void operator()(const char *name, T &v) {
        auto it = fields.find(name);
        // A field absent from the line leaves v untouched, so callers can decode onto an existing
        // record and change only the fields that are named.
        if (it != fields.end() && !parse(it->second, v)) ok = false;
    }

    template <class T> static bool parse_uint(const std::string &s, T &v) {
        unsigned long long n;
        // static_cast<T>(~T(0)) is the all-ones value of T, e.g. 255 for uint8_t, so "256" fails
        // instead of wrapping to 0.
        if (!number(s, static_cast<T>(~T(0)), n)) return false;
        v = static_cast<T>(n);
        return true;
    }
    // Any text other than "0" or "1" is refused.
    static bool parse(const std::string &s, bool &v) {
        v = s == "1";
        return s == "0" || s == "1";
    }
    static bool parse(const std::string &s, uint8_t &v) { return parse_uint(s, v); }
    static bool parse(const std::string &s, uint16_t &v) { return parse_uint(s, v); }
    static bool parse(const std::string &s, uint32_t &v) { return parse_uint(s, v); }
    static bool parse(const std::string &s, uint64_t &v) { return parse_uint(s, v); }
    // Signed int carries the enum kinds of the fault records, which travel as plain numbers.
    static bool parse(const std::string &s, int &v) {
        char *end = nullptr;
        v = static_cast<int>(strtol(s.c_str(), &end, 10));
        return !s.empty() && *end == '\0';
    }
    static bool parse(const std::string &s, std::string &v) {
        std::vector<uint8_t> b;
        if (!from_hex(s, b)) return false;
        v.assign(b.begin(), b.end());
        return true;
    }
    static bool parse(const std::string &s, std::vector<uint8_t> &v) { return from_hex(s, v); }
    // The hex must give exactly N bytes; a shorter or longer value fails without touching v.
    template <size_t N> static bool parse(const std::string &s, std::array<uint8_t, N> &v) {
        std::vector<uint8_t> b;
        if (!from_hex(s, b) || b.size() != N) return false;
        std::copy(b.begin(), b.end(), v.begin());
        return true;
    }
    // Needs exactly N comma pieces, each parsed with the element type's own overload.
    template <class T, size_t N> static bool parse(const std::string &s, std::array<T, N> &v) {
        std::vector<std::string> parts = split(s, ',');
        if (parts.size() != N) return false;
        for (size_t i = 0; i < N; ++i)
            if (!parse(parts[i], v[i])) return false;
        return true;
    }
    // The list is replaced, not appended to; empty text yields an empty list.
    static bool parse(const std::string &s, std::vector<uint16_t> &v) {
        v.clear();
        for (const std::string &p : split(s, ',')) {
            uint16_t x;
            if (!parse(p, x)) return false;
            v.push_back(x);
        }
        return true;
    }
    // Each piece must be key:hex. v[key] creates the entry before from_hex fills it. A repeated
    // key keeps the later bytes, because from_hex clears its output first.
    static bool parse(const std::string &s, std::map<uint16_t, std::vector<uint8_t>> &v) {
        v.clear();
        for (const std::string &p : split(s, ',')) {
            size_t colon = p.find(':');
            uint16_t key;
            if (colon == std::string::npos || !parse(p.substr(0, colon), key) ||
                !from_hex(p.substr(colon + 1), v[key]))
                return false;
        }
        return true;
    }
};

// Words without '=' (the command word) are skipped. Splitting happens at the first '=', so a value
// may itself contain '='. A repeated name keeps its last value.
Reader reader_of(const std::string &line) {
    Reader r;
    for (const std::string &word : split_words(line)) {
        size_t eq = word.find('=');
        if (eq == std::string::npos) continue; // the command word
        r.fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return r;
}

// One list of fields per record serves both directions.
template <class S, class V> void state_fields(S &s, V &v) {
    v("fw_version", s.fw_version);
    v("hw_version", s.hw_version);
    v("serial", s.serial);
    v("last_error_text", s.last_error_text);
    v("greet", s.greet);
    v("opened", s.opened);
    v("first_channel", s.first_channel);
    v("loopback", s.loopback);
    v("accept_limit", s.accept_limit);
    v("vin", s.vin);
    v("stream_frames", s.stream_frames);
    v("battery_mv", s.battery_mv);
    v("tp", s.tp);
    v("mem", s.mem);
    v("marks", s.marks);
    v("five_baud_keys", s.five_baud_keys);
    v("doip_entities", s.doip_entities);
    v("hsfz_entities", s.hsfz_entities);
    v("routing_code", s.routing_code);
    v("ota_chunk", s.ota_chunk);
    v("ota_slot", s.ota_slot);
    v("ota_total", s.ota_total);
    v("ota_begin_status", s.ota_begin_status);
    v("ota_crc_errors", s.ota_crc_errors);
    v("ota_drop_at_end", s.ota_drop_at_end);
    v("config_text", s.config_text);
    v("factory_config", s.factory_config);
    v("drop_on_restart", s.drop_on_restart);
}

template <class R, class V> void record_fields(R &r, V &v) {
    v("prog_voltage_calls", r.prog_voltage_calls);
    v("prog_pin", r.prog_pin);
    v("prog_mv", r.prog_mv);
    v("secacc_calls", r.secacc_calls);
    v("secacc.channel", r.secacc.channel);
    v("secacc.arg1", r.secacc.arg1);
    v("secacc.arg2", r.secacc.arg2);
    v("secacc.timeout_ms", r.secacc.timeout_ms);
    v("secacc.arg32", r.secacc.arg32);
    v("secacc.byte_count", r.secacc.byte_count);
    v("secacc.bytes", r.secacc.bytes);
    v("secacc.has_msg", r.secacc.has_msg);
    v("secacc.msg_protocol", r.secacc.msg_protocol);
    v("secacc.msg_tx_flags", r.secacc.msg_tx_flags);
    v("secacc.msg_extra_data_index", r.secacc.msg_extra_data_index);
    v("secacc.msg_data", r.secacc.msg_data);
    v("status_channel", r.status_channel);
    v("ioctl_bytes", r.ioctl_bytes);
    v("ota_sizes", r.ota_sizes);
    v("ota_image", r.ota_image);
    v("ota_chunk_sizes", r.ota_chunk_sizes);
    v("ota_begins", r.ota_begins);
    v("ota_ends", r.ota_ends);
    v("ota_aborts", r.ota_aborts);
    v("ota_crc_mismatches", r.ota_crc_mismatches);
    v("config_resets", r.config_resets);
    v("reboots", r.reboots);
    v("start_boots", r.start_boots);
}

template <class F, class V> void fault_fields(F &f, V &v) {
    // The enum goes through an int local. When writing, the assignment back only changes the copy;
    // when reading, it stores the decoded kind. That is why it must follow the v call.
    int kind = static_cast<int>(f.kind);
    v("kind", kind);
    f.kind = static_cast<Fault::Kind>(kind);
    v("delay_ms", f.delay_ms);
    v("status", f.status);
    // size_t travels as uint64_t, which has Writer and Reader overloads, and is written back after
    // the call for the same reason as kind.
    uint64_t split_at = f.split_at;
    v("split_at", split_at);
    f.split_at = static_cast<size_t>(split_at);
    v("raw", f.raw);
    v("count", f.count);
}

template <class Q, class V> void request_fields(Q &q, V &v) {
    v("cmd", q.cmd);
    v("seq", q.seq);
    v("payload", q.payload);
    v("frame", q.frame);
}

template <class X, class V> void rx_fields(X &x, V &v) {
    v("protocol", x.protocol);
    v("rx_status", x.rx_status);
    v("timestamp", x.timestamp);
    v("data", x.data);
    v("extra_data_index", x.extra_data_index);
}

template <class S, class V> void boot_state_fields(S &s, V &v) {
    v("type", s.type);
    v("version", s.version);
    v("serial", s.serial);
}

template <class F, class V> void boot_fault_fields(F &f, V &v) {
    int kind = static_cast<int>(f.kind);
    v("kind", kind);
    f.kind = static_cast<BootFault::Kind>(kind);
    v("cmd", f.cmd);
    v("status", f.status);
    v("address_step", f.address_step);
    v("delay_ms", f.delay_ms);
    v("count", f.count);
    v("address", f.address);
}

template <class R, class V> void boot_record_fields(R &r, V &v) {
    v("commands", r.commands);
    v("crc_errors", r.crc_errors);
    v("start_programs", r.start_programs);
    v("start_apps", r.start_apps);
}

// The field lists take T& because they assign enum and size fields back, so they run on a copy and
// leave value as it was.
template <class T> std::string encode_with(void (*fields)(T &, Writer &), const T &value) {
    Writer w;
    T copy = value;
    fields(copy, w);
    return w.out;
}

// value is not reset first. Fields missing from the line keep their values, and on a false return
// the fields read before the bad one may already have changed.
template <class T>
bool decode_with(void (*fields)(T &, Reader &), const std::string &line, T &value) {
    Reader r = reader_of(line);
    fields(value, r);
    return r.ok;
}

} // namespace

// High nibble first, in lowercase: 0xA5 becomes "a5"; no bytes give "".
std::string to_hex(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// bytes is cleared first. Odd length fails before any byte is produced, e.g. "0a1", and uppercase
// digits are refused. On a bad pair the bytes parsed before it remain.
bool from_hex(const std::string &text, std::vector<uint8_t> &bytes) {
    bytes.clear();
    if (text.size() % 2) return false;
    auto nibble = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// An incomplete tail stays in pending_ until a later append completes it; a '\r' before the
// newline stays part of the returned line.
bool LineBuffer::next(std::string &line) {
    size_t nl = pending_.find('\n');
    if (nl == std::string::npos) return false;
    line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return true;
}

// A run of spaces gives empty pieces, which are dropped: "a  b" gives ["a","b"].
std::vector<std::string> split_words(const std::string &line) {
    std::vector<std::string> words;
    for (const std::string &w : split(line, ' '))
        if (!w.empty()) words.push_back(w);
    return words;
}

// Matching on name plus '=' keeps "port" from matching "ports=1". The first matching word wins,
// and an empty value looks the same as a missing word.
std::string word_value(const std::vector<std::string> &words, const std::string &name) {
    for (const std::string &w : words)
        if (w.compare(0, name.size() + 1, name + "=") == 0) return w.substr(name.size() + 1);
    return "";
}

std::string encode_state(const DeviceState &s) {
    return encode_with<DeviceState>(state_fields<DeviceState, Writer>, s);
}
bool decode_state(const std::string &line, DeviceState &s) {
    return decode_with<DeviceState>(state_fields<DeviceState, Reader>, line, s);
}
std::string encode_record(const DeviceRecord &r) {
    return encode_with<DeviceRecord>(record_fields<DeviceRecord, Writer>, r);
}
bool decode_record(const std::string &line, DeviceRecord &r) {
    return decode_with<DeviceRecord>(record_fields<DeviceRecord, Reader>, line, r);
}
std::string encode_fault(const Fault &f) {
    return encode_with<Fault>(fault_fields<Fault, Writer>, f);
}
bool decode_fault(const std::string &line, Fault &f) {
    return decode_with<Fault>(fault_fields<Fault, Reader>, line, f);
}
std::string encode_request(const Request &r) {
    return encode_with<Request>(request_fields<Request, Writer>, r);
}
bool decode_request(const std::string &line, Request &r) {
    return decode_with<Request>(request_fields<Request, Reader>, line, r);
}
std::string encode_rx(const RxFrame &f) {
    return encode_with<RxFrame>(rx_fields<RxFrame, Writer>, f);
}
bool decode_rx(const std::string &line, RxFrame &f) {
    return decode_with<RxFrame>(rx_fields<RxFrame, Reader>, line, f);
}

std::string encode_boot_state(const BootState &s) {
    return encode_with<BootState>(boot_state_fields<BootState, Writer>, s);
}
bool decode_boot_state(const std::string &line, BootState &s) {
    return decode_with<BootState>(boot_state_fields<BootState, Reader>, line, s);
}
std::string encode_boot_fault(const BootFault &f) {
    return encode_with<BootFault>(boot_fault_fields<BootFault, Writer>, f);
}
bool decode_boot_fault(const std::string &line, BootFault &f) {
    return decode_with<BootFault>(boot_fault_fields<BootFault, Reader>, line, f);
}
std::string encode_boot_record(const BootRecord &r) {
    return encode_with<BootRecord>(boot_record_fields<BootRecord, Writer>, r);
}
bool decode_boot_record(const std::string &line, BootRecord &r) {
    return decode_with<BootRecord>(boot_record_fields<BootRecord, Reader>, line, r);
}

} // namespace vcisim
