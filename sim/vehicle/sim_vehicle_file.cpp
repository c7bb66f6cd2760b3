/*
 * Reads a vehicle file into a VehicleModel and reports the first problem as "file:line: reason".
 * read_vehicle_file reads the text, and parse_vehicle parses it with cJSON and hands the tree to
 * Reader. Reader checks every key, type and range and throws a Refusal at the first bad value.
 * While it descends, its Step guards keep the path of keys and "#N" indices. parse_vehicle catches
 * the Refusal, walks that path again over the raw text with Locator to get a character offset, and
 * line_of turns the offset into a line number.
 */
#include "vehicle/sim_vehicle_file.h"

#include <cctype>
#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace vcisim {

namespace {

// 16 << 20 bytes is 16 MiB, the largest file read_text_file accepts; the "larger than 16 MiB"
// message depends on this value.
constexpr size_t MAX_FILE = 16u << 20;
constexpr size_t MAX_ECUS = 32;

// A refusal: where in the document (keys and indices) and why.
struct Refusal {
    // The "#N" form comes from Reader's Step guards and tells Locator::enter to expect an array
    // rather than an object.
    std::vector<std::string> path; // a key, or "#N" for an array index
    std::string reason;
};

// Offset of the value at `path` in well-formed JSON text; the closest enclosing value's when
// a step is missing.
class Locator {
  public:
    explicit Locator(const std::string &t) : t_(t) {}

    // Each call starts again from the first character, so one Locator can serve several paths.
    // Example: {"ecus", "#2", "padding"} enters the root object's "ecus" member, then the third
    // array element, then its "padding" member, and returns the offset of that member's value.
    size_t find(const std::vector<std::string> &path) {
        p_ = 0;
        ws();
        for (const std::string &step : path) {
            const size_t here = p_;
            // A step that cannot be found stops the walk here. A refusal for a missing required
            // key therefore points at the object that lacks it.
            if (!enter(step)) return here;
            ws();
        }
        return p_;
    }

  private:
    const std::string &t_;
    size_t p_ = 0;

    char peek() const { return p_ < t_.size() ? t_[p_] : '\0'; }
    void ws() {
        while (p_ < t_.size() && isspace(static_cast<unsigned char>(t_[p_])))
            ++p_;
    }
    // Expects p_ on the opening quote and leaves p_ just past the closing one.
    std::string string() {
        std::string s;
        ++p_;
        while (p_ < t_.size() && t_[p_] != '"') {
            // A backslash makes the next character literal, so an escaped quote does not end the
            // string. Escape sequences are not decoded; "\n" yields 'n'.
            if (t_[p_] == '\\') ++p_;
            if (p_ < t_.size()) s += t_[p_++];
        }
        ++p_;
        return s;
    }
    // Advances past one value of any kind. Scalars end at a comma, a closing bracket or
    // whitespace. Containers are matched by depth, and strings are skipped whole so that brackets
    // inside them are not counted.
    void skip() {
        ws();
        if (peek() == '"') {
            string();
            return;
        }
        if (peek() != '{' && peek() != '[') {
            while (p_ < t_.size() && !strchr(",}] \t\r\n", t_[p_]))
                ++p_;
            return;
        }
        // The first pass counts the opening bracket, so the loop ends right after the matching
        // close.
        int depth = 0;
        do {
            if (peek() == '"') {
                string();
                continue;
            }
            if (peek() == '{' || peek() == '[') ++depth;
            if (peek() == '}' || peek() == ']') --depth;
            ++p_;
        } while (depth > 0 && p_ < t_.size());
    }
    // Moves to the member or element named by `step`.
    bool enter(const std::string &step) {
        // A "#N" step expects an array, and any other step expects an object. A mismatch returns
        // false without moving p_.
        const bool index = !step.empty() && step[0] == '#';
        if (peek() != (index ? '[' : '{')) return false;
        // want is used only for index steps. For keys the counter i is ignored and every member's
        // key is compared with the step.
        const size_t want = index ? std::stoul(step.substr(1)) : 0;
        ++p_;
        for (size_t i = 0;; ++i) {
            ws();
            if (peek() == '}' || peek() == ']' || p_ >= t_.size()) return false;
            if (!index) {
                const std::string key = string();
                ws();
                // The character after a key is taken to be the colon without checking it, because
                // Locator runs only on text that cJSON has already accepted.
                ++p_; // ':'
                ws();
                // On a match p_ is left on the member's value, ready for the next step.
                if (key == step) return true;
            } else if (i == want) {
                return true;
            }
            skip();
            ws();
            if (peek() == ',') ++p_;
        }
    }
};

size_t line_of(const std::string &text, size_t offset) {
    size_t line = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i)
        line += text[i] == '\n';
    return line;
}

class Reader {
  public:
    // The root must be an object whose only key is "ecus", and "ecus" must be a non-empty array of
    // at most MAX_ECUS objects. Each ECU is read in order, so a refusal reports the first bad ECU.
    void vehicle(const cJSON *root, VehicleModel &model) {
        object(root, {"ecus"});
        const cJSON *ecus = cJSON_GetObjectItemCaseSensitive(root, "ecus");
        // When "ecus" is absent, ecus is null and the refusal says it is missing. A wrong type or
        // an empty array gives the other message.
        if (!cJSON_IsArray(ecus) || cJSON_GetArraySize(ecus) == 0)
            refuse(ecus ? "an array of ECUs was expected" : "\"ecus\" is missing");
        if (static_cast<size_t>(cJSON_GetArraySize(ecus)) > MAX_ECUS)
            refuse("more than " + std::to_string(MAX_ECUS) + " ECUs");
        std::set<std::string> names;
        int i = 0;
        // refuse throws, so by this point ecus is known to be a non-empty array.
        for (const cJSON *e = ecus->child; e; e = e->next, ++i) {
            Step s(this, "ecus");
            Step at(this, "#" + std::to_string(i));
            model.ecus.push_back(ecu(e));
            // Names are compared exactly, so "ECM" and "ecm" count as two ECUs. The second use of
            // a name is refused at its own "name" key.
            if (!names.insert(model.ecus.back().name).second) {
                Step n(this, "name");
                refuse("a second ECU named \"" + model.ecus.back().name + "\"");
            }
        }
    }

    std::vector<std::string> path;

  private:
    // Enters one key or index for the refusals made meanwhile.
    struct Step {
        // Pushes its step on construction and pops it at scope exit. Nested Steps build the path
        // from the outside in.
        Step(Reader *r, const std::string &s) : r_(r) { r_->path.push_back(s); }
        ~Step() { r_->path.pop_back(); }
        Reader *r_;
    };

    // The Refusal copies path when it is thrown, before unwinding destroys the Step guards, so the
    // reported path still includes every step entered.
    [[noreturn]] void refuse(const std::string &reason) { throw Refusal{path, reason}; }

    // Only rejects keys that are not in the list; whether a required key is present is checked
    // later by item.
    void object(const cJSON *o, std::initializer_list<const char *> keys) {
        if (!cJSON_IsObject(o)) refuse("an object was expected");
        for (const cJSON *m = o->child; m; m = m->next) {
            bool known = false;
            for (const char *k : keys)
                known = known || strcmp(k, m->string) == 0;
            if (!known) {
                Step s(this, m->string);
                refuse(std::string("unknown key \"") + m->string + "\"");
            }
        }
    }

    // With required set, a missing key is refused at the path already entered. The caller's Step
    // for that key, if any, is part of the path.
    const cJSON *item(const cJSON *o, const char *key, bool required) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
        if (!v && required) refuse(std::string("\"") + key + "\" is missing");
        return v;
    }

    // Takes 1 to max_digits hex digits and parses them. Eight digits always fit, because unsigned
    // long holds at least 32 bits. Example: "800" as an 11-bit identifier (max 0x7FF) passes the
    // digit check but is refused as too large.
    uint32_t hex(const cJSON *v, size_t max_digits, uint32_t max, const char *what) {
        if (!cJSON_IsString(v)) refuse(std::string(what) + " must be a hex string");
        const std::string s = v->valuestring;
        if (s.empty() || s.size() > max_digits ||
            s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            refuse(std::string(what) + " \"" + s + "\" is not hex of at most " +
                   std::to_string(max_digits) + " digits");
        const unsigned long n = strtoul(s.c_str(), nullptr, 16);
        if (n > max) refuse(std::string(what) + " \"" + s + "\" is too large");
        return static_cast<uint32_t>(n);
    }

    std::vector<uint8_t> bytes(const cJSON *v, size_t max, const char *what) {
        if (!cJSON_IsString(v)) refuse(std::string(what) + " must be a string");
        const std::string s = v->valuestring;
        // After the "text:" prefix the rest is taken byte for byte and not read as hex, so
        // "text:AB" is the two bytes 'A' and 'B'.
        if (s.rfind("text:", 0) == 0) {
            if (s.size() - 5 > max) refuse(std::string(what) + " is too long");
            return std::vector<uint8_t>(s.begin() + 5, s.end());
        }
        // Spaces are dropped before the checks, so "01 02 0A" gives the bytes 01 02 0A. An empty
        // string gives no bytes and is accepted.
        std::string h;
        for (char c : s)
            if (c != ' ') h += c;
        if (h.size() % 2 || h.size() / 2 > max ||
            h.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            refuse(std::string(what) + " \"" + s + "\" is not hex bytes (at most " +
                   std::to_string(max) + ") or text:...");
        std::vector<uint8_t> out;
        for (size_t i = 0; i < h.size(); i += 2)
            out.push_back(static_cast<uint8_t>(strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
        return out;
    }

    uint32_t number(const cJSON *v, uint32_t min, uint32_t max, const char *what) {
        // A value is whole only when the double equals the int cJSON stored: 2.5 has valueint 2
        // and is refused. The bounds are compared as doubles, so negative numbers fail against
        // min.
        if (!cJSON_IsNumber(v) || v->valuedouble != static_cast<double>(v->valueint) ||
            v->valuedouble < min || v->valuedouble > max)
            refuse(std::string(what) + " must be a whole number from " + std::to_string(min) +
                   " to " + std::to_string(max));
        return static_cast<uint32_t>(v->valueint);
    }

    bool flag(const cJSON *v, const char *what) {
        if (!cJSON_IsBool(v)) refuse(std::string(what) + " must be true or false");
        return cJSON_IsTrue(v);
    }

    // Identifier and width of a request, response or broadcast identifier.
    uint32_t can_id(const cJSON *o, const char *key, bool ext) {
        // The Step is entered before the lookup, so a missing identifier is reported at the
        // enclosing object.
        Step s(this, key);
        return hex(item(o, key, true), 8, ext ? 0x1FFFFFFF : 0x7FF, "the identifier");
    }

    bool width(const cJSON *o, const char *id_key) {
        if (const cJSON *x = item(o, "extended", false)) {
            Step s(this, "extended");
            return flag(x, "\"extended\"");
        }
        // Without an "extended" flag the width comes from the identifier's length. "7E0" is
        // 11-bit, but "07E0" or "18DA10F1" (more than three characters) is 29-bit. A non-string
        // identifier counts as 11-bit here, and hex then refuses it.
        const cJSON *id = item(o, id_key, true);
        return cJSON_IsString(id) && strlen(id->valuestring) > 3;
    }

    EcuModel ecu(const cJSON *e) {
        object(e, {"name", "request_id", "response_id", "extended", "padding", "block_size",
                   "st_min", "dids", "dtcs", "security", "routines", "programming", "slow_services",
                   "pending_ms", "s3_ms", "kline_address", "j1850_address", "broadcast"});
        EcuModel s;
        {
            Step st(this, "name");
            const cJSON *n = item(e, "name", true);
            if (!cJSON_IsString(n) || !*n->valuestring) refuse("the name must be a text");
            s.name = n->valuestring;
        }
        // The width has to be known before the identifiers are read, because it sets their upper
        // bound: 0x7FF or 0x1FFFFFFF.
        s.ext = width(e, "request_id");
        s.request_id = can_id(e, "request_id", s.ext);
        s.response_id = can_id(e, "response_id", s.ext);
        if (const cJSON *v = item(e, "padding", false)) {
            Step st(this, "padding");
            s.padding = static_cast<uint8_t>(hex(v, 2, 0xFF, "the padding"));
        }
        if (const cJSON *v = item(e, "block_size", false)) {
            Step st(this, "block_size");
            s.block_size = static_cast<uint8_t>(number(v, 0, 255, "\"block_size\""));
        }
        if (const cJSON *v = item(e, "st_min", false)) {
            Step st(this, "st_min");
            s.st_min = static_cast<uint8_t>(number(v, 0, 127, "\"st_min\" (ms)"));
        }
        if (const cJSON *v = item(e, "dids", false)) {
            Step st(this, "dids");
            s.dids = id_map(v, "a data identifier value");
            // vin_did is set only when "dids" is given, and then it is true exactly when the map
            // has no F190 entry.
            s.vin_did = s.dids.count(0xF190) == 0;
        }
        if (const cJSON *v = item(e, "dtcs", false)) dtcs(v, s);
        if (const cJSON *v = item(e, "security", false)) security(v, s);
        if (const cJSON *v = item(e, "routines", false)) {
            Step st(this, "routines");
            s.routines = id_map(v, "a routine's status record");
        }
        if (const cJSON *v = item(e, "programming", false)) {
            Step st(this, "programming");
            object(v, {"max_block"});
            // The bare presence of "programming", even as {}, turns programming on. "max_block"
            // only narrows the block size.
            s.programming = true;
            if (const cJSON *m = item(v, "max_block", false)) {
                Step mb(this, "max_block");
                s.max_block = static_cast<uint16_t>(number(m, 3, 4095, "\"max_block\""));
            }
        }
        if (const cJSON *v = item(e, "slow_services", false)) {
            Step st(this, "slow_services");
            if (!cJSON_IsArray(v)) refuse("an array of service identifiers was expected");
            int i = 0;
            for (const cJSON *x = v->child; x; x = x->next, ++i) {
                Step at(this, "#" + std::to_string(i));
                s.slow_services.push_back(static_cast<uint8_t>(hex(x, 2, 0xFF, "a service")));
            }
        }
        if (const cJSON *v = item(e, "pending_ms", false)) {
            Step st(this, "pending_ms");
            s.pending_ms = number(v, 1, 60000, "\"pending_ms\"");
        }
        for (const char *key : {"kline_address", "j1850_address"}) {
            if (const cJSON *v = item(e, key, false)) {
                Step st(this, key);
                const uint8_t a = static_cast<uint8_t>(hex(v, 2, 0xFF, "the address"));
                // The same code reads both address keys, and the key's first letter picks the
                // field. Zero is refused for either one.
                if (!a) refuse("the address must not be 00");
                (key[0] == 'k' ? s.kline_address : s.j1850_address) = a;
            }
        }
        if (const cJSON *v = item(e, "s3_ms", false)) {
            Step st(this, "s3_ms");
            s.s3_ms = number(v, 1, 600000, "\"s3_ms\"");
        }
        if (const cJSON *v = item(e, "broadcast", false)) {
            Step st(this, "broadcast");
            if (!cJSON_IsArray(v)) refuse("an array of broadcast frames was expected");
            int i = 0;
            for (const cJSON *x = v->child; x; x = x->next, ++i) {
                Step at(this, "#" + std::to_string(i));
                s.broadcasts.push_back(broadcast(x));
            }
        }
        return s;
    }

    // {"F190": "text:...", "F187": "0102"}: two-byte hex identifiers and their bytes.
    std::map<uint16_t, std::vector<uint8_t>> id_map(const cJSON *v, const char *what) {
        if (!cJSON_IsObject(v)) refuse("an object of identifiers was expected");
        std::map<uint16_t, std::vector<uint8_t>> out;
        for (const cJSON *m = v->child; m; m = m->next) {
            Step at(this, m->string);
            // Builds a temporary cJSON string node around the member name so that hex's checks and
            // messages apply to the key. It points at m->string and does not own it.
            cJSON key{};
            key.type = cJSON_String;
            key.valuestring = m->string;
            const uint16_t id = static_cast<uint16_t>(hex(&key, 4, 0xFFFF, "the identifier"));
            // Keys that differ only in case, such as "F190" and "f190", give the same identifier,
            // and the later value replaces the earlier one.
            out[id] = bytes(m, 4000, what);
        }
        return out;
    }

    void dtcs(const cJSON *v, EcuModel &s) {
        Step st(this, "dtcs");
        if (!cJSON_IsArray(v)) refuse("an array of DTCs was expected");
        // As with "programming", an empty array still sets has_dtcs.
        s.has_dtcs = true;
        int i = 0;
        for (const cJSON *x = v->child; x; x = x->next, ++i) {
            Step at(this, "#" + std::to_string(i));
            object(x, {"code", "status"});
            Dtc d;
            {
                Step c(this, "code");
                d.code = hex(item(x, "code", true), 6, 0xFFFFFF, "the code");
            }
            Step c(this, "status");
            d.status = static_cast<uint8_t>(hex(item(x, "status", true), 2, 0xFF, "the status"));
            s.dtcs.push_back(d);
        }
    }

    void security(const cJSON *v, EcuModel &s) {
        Step st(this, "security");
        object(v, {"level", "seed", "key_xor", "key_add"});
        s.has_security = true;
        if (const cJSON *l = item(v, "level", false)) {
            Step k(this, "level");
            s.security_level = static_cast<uint8_t>(number(l, 1, 0x7D, "\"level\""));
            // 0x7D is the largest odd value allowed, and even levels are refused.
            if (s.security_level % 2 == 0) refuse("\"level\" must be odd (the seed request)");
        }
        {
            Step k(this, "seed");
            s.seed = hex(item(v, "seed", true), 8, 0xFFFFFFFF, "the seed");
            // Zero is refused so that a seed the file gives is never the unlocked value.
            if (s.seed == 0) refuse("a zero seed means unlocked");
        }
        if (const cJSON *x = item(v, "key_xor", false)) {
            Step k(this, "key_xor");
            s.key_xor = hex(x, 8, 0xFFFFFFFF, "\"key_xor\"");
        }
        if (const cJSON *x = item(v, "key_add", false)) {
            Step k(this, "key_add");
            s.key_add = hex(x, 8, 0xFFFFFFFF, "\"key_add\"");
        }
    }

    Broadcast broadcast(const cJSON *x) {
        object(x, {"id", "extended", "period_ms", "data", "signals"});
        Broadcast b;
        b.ext = width(x, "id");
        b.id = can_id(x, "id", b.ext);
        {
            Step st(this, "period_ms");
            // A period below 5 ms is refused.
            b.period_ms = number(item(x, "period_ms", true), 5, 65535, "\"period_ms\"");
        }
        {
            Step st(this, "data");
            b.data = bytes(item(x, "data", true), 8, "the data");
        }
        const cJSON *sigs = item(x, "signals", false);
        if (!sigs) return b;
        Step st(this, "signals");
        if (!cJSON_IsArray(sigs)) refuse("an array of signals was expected");
        int i = 0;
        for (const cJSON *g = sigs->child; g; g = g->next, ++i) {
            Step at(this, "#" + std::to_string(i));
            b.signals.push_back(signal(g, b.data.size()));
        }
        return b;
    }

    Signal signal(const cJSON *g, size_t data_size) {
        object(g, {"kind", "byte", "size", "modulo", "min", "max", "step"});
        Signal s;
        {
            Step st(this, "kind");
            const cJSON *k = item(g, "kind", true);
            const std::string kind = cJSON_IsString(k) ? k->valuestring : "";
            if (kind == "counter")
                s.kind = Signal::COUNTER;
            else if (kind == "checksum")
                s.kind = Signal::CHECKSUM;
            else if (kind == "ramp")
                s.kind = Signal::RAMP;
            else
                refuse("\"kind\" must be \"counter\", \"checksum\" or \"ramp\"");
        }
        if (const cJSON *v = item(g, "size", false)) {
            Step st(this, "size");
            // "size" is read before "byte" because the allowed start byte depends on it. Only ramp
            // signals may be two bytes wide.
            s.size = number(v, 1, s.kind == Signal::RAMP ? 2 : 1, "\"size\"");
        }
        {
            Step st(this, "byte");
            if (data_size == 0) refuse("a signal needs data bytes");
            // The last allowed start byte is data_size - size. With 8 data bytes and a 2-byte
            // ramp, "byte" may be 0 to 6.
            s.byte = number(item(g, "byte", true), 0, static_cast<uint32_t>(data_size - s.size),
                            "\"byte\"");
        }
        if (const cJSON *v = item(g, "modulo", false)) {
            Step st(this, "modulo");
            s.modulo = number(v, 1, 256, "\"modulo\"");
        }
        // max starts at the full width, 0xFF or 0xFFFF. min, max and step can each be at most that
        // width, and the check below refuses a min above max.
        const uint32_t top = s.size == 2 ? 0xFFFF : 0xFF;
        s.max = top;
        const char *keys[] = {"min", "max", "step"};
        uint32_t *fields[] = {&s.min, &s.max, &s.step};
        for (int i = 0; i < 3; ++i) {
            if (const cJSON *v = item(g, keys[i], false)) {
                Step st(this, keys[i]);
                *fields[i] = number(v, 0, top, keys[i]);
            }
        }
        if (s.min > s.max) refuse("\"min\" is above \"max\"");
        return s;
    }
};

} // namespace

bool read_text_file(const std::string &path, std::string &text, std::string &error) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + strerror(errno);
        return false;
    }
    text.clear();
    char buf[65536];
    size_t n;
    // The loop stops adding chunks once the text is past MAX_FILE, so at most one 64 KiB chunk
    // beyond the limit is read. The size test below then refuses it, while a file of exactly 16
    // MiB is accepted.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= MAX_FILE)
        text.append(buf, n);
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed || text.size() > MAX_FILE) {
        error = path + (failed ? ": read error" : ": larger than 16 MiB");
        return false;
    }
    return true;
}

bool parse_vehicle(const std::string &text, const std::string &name, VehicleModel &model,
                   std::string &error) {
    const char *end = nullptr;
    // The text need not end in a null, since the length is passed. unique_ptr frees the tree with
    // cJSON_Delete on every return.
    std::unique_ptr<cJSON, void (*)(cJSON *)> root(
        cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false), cJSON_Delete);
    if (!root) {
        const size_t at = end ? static_cast<size_t>(end - text.data()) : 0;
        error = name + ":" + std::to_string(line_of(text, at)) + ": not valid JSON";
        return false;
    }
    Reader r;
    // The model is cleared first, but a refusal leaves in it the ECUs read before the bad one,
    // even though false is returned.
    model = {};
    try {
        r.vehicle(root.get(), model);
    } catch (const Refusal &x) {
        // The Refusal's path is replayed over the text, so the line is that of the offending
        // value, or of the nearest enclosing value the path could reach.
        error = name + ":" + std::to_string(line_of(text, Locator(text).find(x.path))) + ": " +
                x.reason;
        return false;
    }
    return true;
}

bool read_vehicle_file(const std::string &path, VehicleModel &model, std::string &error) {
    std::string text;
    return read_text_file(path, text, error) && parse_vehicle(text, path, model, error);
}

} // namespace vcisim
