// vkpt uds: ISO 15765 requests and their answers, with decoding helpers.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bus.h"
#include "names.h"

namespace vkpt {

namespace {

// Turns the arguments into steps separated by commas. Each step is either a helper word (dtc,
// clear-dtc, read, security) that expands to fixed requests, or raw hex bytes, and all steps are
// checked before any device is opened. run_uds connects one ISO 15765 channel with a flow-control
// filter pairing --rx with --tx, then sends each request through uds_exchange, which writes it and
// waits for the first answer from --rx that is not "response pending". The run stops at the first
// missing or negative answer. Helper steps print decoded lines for each positive answer; a raw
// final request prints its answer and, for a VIN read, the VIN. The exit code separates no answer,
// a negative response and success.
constexpr size_t MAX_ISO15765_DATA = 4095;
constexpr double UDS_DEFAULT_SECONDS = 2.0;
constexpr double UDS_PENDING_SECONDS = 5.0; // extra wait after each "response pending"
// A negative answer is 7F, the service, then the code; code 78 asks the tester to keep waiting.
constexpr uint8_t UDS_NEGATIVE = 0x7F;
constexpr uint8_t UDS_PENDING = 0x78;
constexpr size_t VIN_LENGTH = 17;

std::vector<uint8_t> parse_uds_request(const std::vector<std::string> &args) {
    std::string joined;
    // The arguments are joined with spaces, so bytes may be split across arguments freely.
    for (const std::string &a : args)
        joined += (joined.empty() ? "" : " ") + a;
    std::vector<uint8_t> req;
    std::string why;
    if (!parse_hex_bytes(joined, req, why)) throw usage(why);
    if (req.empty()) throw usage("uds needs the request bytes in hex");
    if (req.size() > MAX_ISO15765_DATA)
        throw usage("request longer than " + std::to_string(MAX_ISO15765_DATA) + " bytes");
    return req;
}

// Sends one request on the open channel and waits for its answer; response pending answers
// extend the wait. Empty when none came in time.
std::vector<uint8_t> uds_exchange(Context &ctx, const Channel &ch, const std::vector<uint8_t> &req,
                                  int &pending) {
    const Options &o = ctx.opt;
    // Frames are padded unless --no-pad was given.
    auto msg = can_msg(ISO15765, o.tx, req, o.pad ? TXFLAG_PAD : 0);
    uint32_t n = 1;
    check(ctx.api, "PassThruWriteMsgs",
          ctx.api.WriteMsgs(ch.id(), msg.get(), &n, WRITE_TIMEOUT_MS));
    if (!o.json) {
        fprintf(out(), "> %s  %s\n", id_text(o.tx).c_str(), hex(req, " ").c_str());
        fflush(out());
    }
    const double seconds = o.has_seconds ? o.seconds : UDS_DEFAULT_SECONDS;
    // The first wait is -t SECONDS, or 2 s by default, measured from after the write.
    auto deadline = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
    std::vector<pt_msg_t> buf(8);
    while (Clock::now() < deadline) {
        check_interrupt();
        uint32_t got =
            read_some(ctx, ch, buf, buf.size(), std::min(READ_SLICE_MS, ms_until(deadline)));
        for (uint32_t i = 0; i < got; ++i) {
            const pt_msg_t &m = buf[i];
            // DataSize is clamped to the buffer so a bad size cannot read past Data.
            const uint32_t size = std::min<uint32_t>(m.DataSize, PT_MSG_DATA_SIZE);
            // The first 4 data bytes hold the CAN identifier. Messages with no payload, messages
            // with indication bits set, and messages from other identifiers are ignored.
            if (size <= 4 || (m.RxStatus & RX_INDICATIONS) || get_id(m.Data) != o.rx.id) continue;
            std::vector<uint8_t> a(m.Data + 4, m.Data + size);
            // Only a pending answer for this request's service counts. For example, request 31 01
            // with answer 7F 31 78 resets the deadline to 5 s from now; the remaining time is
            // replaced, not added to.
            if (a.size() >= 3 && a[0] == UDS_NEGATIVE && a[1] == req[0] && a[2] == UDS_PENDING) {
                ++pending;
                if (!o.json)
                    fprintf(out(), "< %s  %s  (response pending)\n", id_text(o.rx).c_str(),
                            hex(a, " ").c_str());
                deadline = Clock::now() + std::chrono::microseconds(
                                              static_cast<int64_t>(UDS_PENDING_SECONDS * 1e6));
                continue;
            }
            if (!o.json) fprintf(out(), "< %s  %s\n", id_text(o.rx).c_str(), hex(a, " ").c_str());
            // The first real answer is returned; any further messages in buf from the same read
            // are dropped.
            return a;
        }
    }
    return {};
}

Failure negative_response(const std::vector<uint8_t> &answer) {
    char buf[128];
    // Requires at least 3 bytes, which is_negative ensures before callers use this. The name is
    // shown in parentheses only when nrc_name knows the code.
    std::string name = nrc_name(answer[2]);
    snprintf(buf, sizeof buf, "negative response 0x%02X%s%s%s to service %02X", answer[2],
             name.empty() ? "" : " (", name.c_str(), name.empty() ? "" : ")", answer[1]);
    return Failure(EXIT_NEGATIVE, buf);
}

bool is_negative(const std::vector<uint8_t> &answer) {
    return answer.size() >= 3 && answer[0] == UDS_NEGATIVE;
}

// A DTC as it is written: letter, four digits, failure type (P0301-00).
std::string dtc_text(const uint8_t *p) {
    // The top two bits pick the letter, the next two give the first digit, and three nibbles
    // follow. For example, bytes 03 01 00 give 'P', 0, 3, 0, 1, which is "P0301-00".
    char buf[16];
    snprintf(buf, sizeof buf, "%c%u%X%X%X-%02X", "PCBU"[p[0] >> 6], (p[0] >> 4) & 3, p[0] & 0xF,
             p[1] >> 4, p[1] & 0xF, p[2]);
    return buf;
}

std::string dtc_status_text(uint8_t st) {
    static const char *const NAMES[] = {"testFailed",
                                        "testFailedThisOperationCycle",
                                        "pendingDTC",
                                        "confirmedDTC",
                                        "testNotCompletedSinceLastClear",
                                        "testFailedSinceLastClear",
                                        "testNotCompletedThisOperationCycle",
                                        "warningIndicatorRequested"};
    std::string out;
    // Bit b names NAMES[b], bit 0 first, joined by commas. For example, 0x09 gives
    // "testFailed,confirmedDTC", and 0 gives an empty string.
    for (int b = 0; b < 8; ++b)
        if (st & (1u << b)) out += (out.empty() ? "" : ",") + std::string(NAMES[b]);
    return out;
}

std::string printable(const uint8_t *p, size_t n) {
    std::string t(reinterpret_cast<const char *>(p), n);
    // Control bytes and bytes of 0x80 and above become '.', whether char is signed (negative
    // values) or unsigned (above 0x7E).
    for (char &c : t)
        if (c < 0x20 || c > 0x7E) c = '.';
    return t;
}

bool is_helper(const std::string &word) {
    return word == "dtc" || word == "clear-dtc" || word == "read" || word == "security";
}

// The requests of a helper (dtc, clear-dtc, read, security) or of the hex bytes given.
std::vector<std::vector<uint8_t>> uds_requests(const std::vector<std::string> &args) {
    // When the first word is not a helper, the whole argument list, that word included, falls
    // through to parse_uds_request as hex.
    const std::string helper = args.empty() ? "" : args[0];
    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    auto hex_arg = [&](const std::string &a, uint32_t max, const char *what) {
        uint32_t v = 0;
        // The "0x" prefix makes helper arguments read as hex, with max as the upper bound.
        if (!parse_u32("0x" + a, max, v))
            throw usage(std::string("bad ") + what + " \"" + a + "\"");
        return v;
    };
    if (helper == "dtc") {
        if (rest.size() > 1) throw usage("dtc takes at most a status mask");
        // Service 19 02 with the status mask, FF by default.
        return {{0x19, 0x02,
                 static_cast<uint8_t>(rest.empty() ? 0xFF : hex_arg(rest[0], 0xFF, "mask"))}};
    }
    if (helper == "clear-dtc") {
        if (rest.size() > 1) throw usage("clear-dtc takes at most a group");
        uint32_t g = rest.empty() ? 0xFFFFFF : hex_arg(rest[0], 0xFFFFFF, "group");
        // The group is split big-endian into three bytes. For example, the default FFFFFF gives 14
        // FF FF FF.
        return {{0x14, uint8_t(g >> 16), uint8_t(g >> 8), uint8_t(g)}};
    }
    if (helper == "read") {
        if (rest.empty()) throw usage("read needs at least one DID");
        std::vector<std::vector<uint8_t>> reqs;
        for (const std::string &d : rest) {
            uint32_t did = hex_arg(d, 0xFFFF, "DID");
            // For example, DID F190 gives 22 F1 90.
            reqs.push_back({0x22, uint8_t(did >> 8), uint8_t(did)});
        }
        return reqs;
    }
    if (helper == "security") {
        if (rest.empty() || rest.size() > 2) throw usage("security needs LEVEL [KEY]");
        uint32_t level = 0;
        // The level is parsed without the "0x" prefix, unlike hex_arg, and must be odd. For
        // example, level 1 sends 27 01, then 27 02 followed by the key bytes when KEY is given.
        if (!parse_u32(rest[0], 0x7D, level) || level % 2 == 0)
            throw usage("bad security level \"" + rest[0] + "\" (an odd number up to 0x7D)");
        std::vector<std::vector<uint8_t>> reqs = {{0x27, uint8_t(level)}};
        if (rest.size() == 2) {
            std::vector<uint8_t> key;
            std::string why;
            if (!parse_hex_bytes(rest[1], key, why) || key.empty()) throw usage("bad key: " + why);
            reqs.push_back({0x27, uint8_t(level + 1)});
            reqs.back().insert(reqs.back().end(), key.begin(), key.end());
        }
        return reqs;
    }
    return {parse_uds_request(args)};
}

// One step of "uds": a helper or hex bytes, and the requests it sends.
struct UdsStep {
    // Set when the step's first word is a helper; run_uds decodes answers only for such steps.
    bool helper = false;
    std::vector<std::vector<uint8_t>> requests;
};

// The steps of the arguments, separated by commas ("10 03, security 1 KEY"), all sent on one
// connection. Words may come as separate arguments or in one.
std::vector<UdsStep> uds_steps(const Options &o) {
    // Starts with one empty group; each comma opens a new one, so "10 03, read F190" gives two
    // groups.
    std::vector<std::vector<std::string>> words(1);
    for (const std::string &a : o.args) {
        std::string word;
        // The appended space flushes the last word of each argument.
        for (char ch : a + " ") {
            if (ch != ',' && ch != ' ' && ch != '\t') {
                word += ch;
                continue;
            }
            if (!word.empty()) words.back().push_back(word);
            word.clear();
            if (ch == ',') words.emplace_back();
        }
    }
    std::vector<UdsStep> steps;
    for (const std::vector<std::string> &w : words) {
        // An empty group is an error only when commas are present; with no arguments at all, the
        // single empty group fails inside parse_uds_request instead. A trailing comma also leaves
        // an empty group.
        if (w.empty() && words.size() > 1) throw usage("empty request between commas");
        steps.push_back({!w.empty() && is_helper(w[0]), uds_requests(w)});
    }
    return steps;
}

// Decoded lines of a helper's positive answer.
void print_decoded(Context &ctx, const std::vector<uint8_t> &req, const std::vector<uint8_t> &a) {
    const bool json = ctx.opt.json;
    // Dispatches on the request's service; run_uds calls this only for a positive answer to a
    // helper request.
    if (req[0] == 0x19) {
        cJSON *list = json ? cJSON_AddArrayToObject(ctx.result, "dtcs") : nullptr;
        size_t count = 0;
        // DTC records start at byte 3, after 59 02 and the availability mask, and are 4 bytes
        // each: 3 code bytes and a status byte. An 11-byte answer yields 2 records, and a trailing
        // partial record is ignored.
        for (size_t i = 3; i + 4 <= a.size(); i += 4, ++count) {
            if (json) {
                cJSON *d = cJSON_CreateObject();
                json_add_str(d, "code", dtc_text(&a[i]));
                json_add_num(d, "status", a[i + 3]);
                cJSON_AddItemToArray(list, d);
            } else {
                fprintf(out(), "DTC  %s  status %02X  %s\n", dtc_text(&a[i]).c_str(), a[i + 3],
                        dtc_status_text(a[i + 3]).c_str());
            }
        }
        if (!json && count == 0) fprintf(out(), "no DTCs\n");
    } else if (req[0] == 0x14) {
        if (json)
            cJSON_AddBoolToObject(ctx.result, "cleared", true);
        else
            fprintf(out(), "DTCs cleared\n");
    } else if (req[0] == 0x22 && a.size() >= 3) {
        // The DID is taken from answer bytes 1 and 2. Several reads gather under one "dids"
        // object, which is created on first use.
        const std::string did = hex(&a[1], 2, "");
        if (json) {
            cJSON *dids = cJSON_GetObjectItem(ctx.result, "dids");
            if (!dids) dids = cJSON_AddObjectToObject(ctx.result, "dids");
            cJSON *d = cJSON_AddObjectToObject(dids, did.c_str());
            json_add_str(d, "hex", hex(&a[3], a.size() - 3, ""));
            json_add_str(d, "text", printable(&a[3], a.size() - 3));
        } else {
            fprintf(out(), "%s  %s  \"%s\"\n", did.c_str(), hex(&a[3], a.size() - 3, " ").c_str(),
                    printable(&a[3], a.size() - 3).c_str());
        }
    } else if (req[0] == 0x27 && req[1] % 2 == 1) {
        // The seed follows 67 and the level; min keeps a short answer from starting past its end.
        const std::vector<uint8_t> seed(a.begin() + std::min<std::ptrdiff_t>(2, a.size()), a.end());
        // An all-zero seed, or an empty one since all_of is true on nothing, is reported as
        // already unlocked.
        const bool unlocked = std::all_of(seed.begin(), seed.end(), [](uint8_t b) { return !b; });
        if (json)
            json_add_str(ctx.result, "seed", hex(seed, ""));
        else
            fprintf(out(), "seed  %s%s\n", hex(seed, " ").c_str(),
                    unlocked ? "  (already unlocked)" : "");
    } else if (req[0] == 0x27) {
        // An even sub-function is the key step, and a positive answer to it means the key was
        // accepted.
        if (json)
            cJSON_AddBoolToObject(ctx.result, "unlocked", true);
        else
            fprintf(out(), "unlocked\n");
    }
}

void validate_uds(const Options &o) {
    if (!o.has_tx || !o.has_rx) throw usage("uds needs --tx ID and --rx ID");
    uds_steps(o);
}

int run_uds(Context &ctx) {
    const Options &o = ctx.opt;
    const std::vector<UdsStep> steps = uds_steps(o);

    Device dev(ctx.api, o.device);
    Channel ch(ctx.api, dev, ISO15765,
               connect_flags(o, o.tx.ext || o.rx.ext, !o.tx.ext || !o.rx.ext), o.baud);
    FilterSpec fc;
    // A full-width mask means only the exact --rx identifier passes; flow-control frames go out
    // from --tx.
    fc.mask = o.rx.ext ? 0x1FFFFFFF : 0x7FF;
    fc.pattern = o.rx;
    fc.has_flow = true;
    fc.flow = o.tx;
    start_filters(ctx, ch, {fc});
    if (o.json) {
        json_add_str(ctx.result, "tx", id_text(o.tx));
        json_add_str(ctx.result, "rx", id_text(o.rx));
    }

    // Every request in turn; the first one without an answer or with a negative one ends.
    int pending = 0;
    std::vector<uint8_t> req, answer;
    bool helper = false;
    // An exchanges array is built only in JSON mode with more than one step; a single step reports
    // just its last exchange below.
    cJSON *exchanges =
        o.json && steps.size() > 1 ? cJSON_AddArrayToObject(ctx.result, "exchanges") : nullptr;
    for (const UdsStep &step : steps) {
        helper = step.helper;
        for (const std::vector<uint8_t> &r : step.requests) {
            req = r;
            answer = uds_exchange(ctx, ch, req, pending);
            if (exchanges) {
                cJSON *x = cJSON_CreateObject();
                json_add_str(x, "request", hex(req, ""));
                // A missing answer is recorded as an empty hex string.
                json_add_str(x, "response", hex(answer, ""));
                cJSON_AddItemToArray(exchanges, x);
            }
            // Leaves the step's remaining requests; the same check below leaves the outer loop
            // too.
            if (answer.empty() || is_negative(answer)) break;
            // Decoded only for a positive answer, the service plus 0x40 (22 answers 62).
            if (helper && answer[0] == (req[0] | 0x40)) print_decoded(ctx, req, answer);
        }
        if (answer.empty() || is_negative(answer)) break;
    }
    // Closed before any failure is thrown, so errors below never leave the channel open.
    ch.disconnect();
    dev.close();
    if (answer.empty()) {
        const double seconds = o.has_seconds ? o.seconds : UDS_DEFAULT_SECONDS;
        throw Failure(EXIT_NO_ANSWER, "no answer from " + id_text(o.rx) + " within " +
                                          seconds_text(seconds) + " s");
    }
    const bool negative = is_negative(answer);
    // helper refers to the last step that ran; a helper run ends here without the raw summary.
    if (helper) {
        if (negative) throw negative_response(answer);
        return EXIT_OK;
    }

    std::string vin;
    static const uint8_t VIN_READ[] = {0x22, 0xF1, 0x90};
    static const uint8_t VIN_ANSWER[] = {0x62, 0xF1, 0x90};
    // The VIN is shown only when the last request was exactly 22 F1 90 and its answer is 62 F1 90
    // followed by 17 bytes, 20 in all.
    if (req.size() == 3 && std::equal(req.begin(), req.end(), VIN_READ) &&
        answer.size() == 3 + VIN_LENGTH && std::equal(VIN_ANSWER, VIN_ANSWER + 3, answer.begin()))
        vin = printable(&answer[3], VIN_LENGTH);
    if (o.json) {
        json_add_str(ctx.result, "request", hex(req, ""));
        json_add_str(ctx.result, "response", hex(answer, ""));
        // An answer that is neither negative nor service plus 0x40 gives false here but does not
        // fail the run.
        cJSON_AddBoolToObject(ctx.result, "positive", !negative && answer[0] == (req[0] | 0x40));
        // pending counts every "response pending" answer across all requests of the run.
        if (pending) json_add_num(ctx.result, "pending", pending);
        if (negative) {
            json_add_num(ctx.result, "nrc", answer[2]);
            json_add_str(ctx.result, "nrc_name", nrc_name(answer[2]));
        }
        if (!vin.empty()) json_add_str(ctx.result, "vin", vin);
    } else if (!vin.empty()) {
        fprintf(out(), "VIN  %s\n", vin.c_str());
    }
    // Thrown only after the JSON fields have been filled, so they still describe the negative
    // answer.
    if (negative) throw negative_response(answer);
    return EXIT_OK;
}

} // namespace

const Command UDS_COMMAND = {
    "uds",
    "  uds --tx ID --rx ID HEXBYTES        an ISO 15765 request and its answer\n"
    "  uds --tx ID --rx ID dtc|clear-dtc|read DID...|security LEVEL [KEY]  decoded helpers\n"
    "  uds --tx ID --rx ID STEP, STEP...   several requests on one connection\n",
    "usage: vkpt [-d NAME] uds --tx ID --rx ID [-b BAUD] [-t SECONDS] [--no-pad] STEP[, STEP]...\n"
    "Sends ISO 15765 requests from ID --tx, with a flow-control filter for the\n"
    "answers from --rx, and prints requests and answers in hex. A STEP is request\n"
    "bytes in hex or a helper; steps separated by commas go out in turn on one\n"
    "connection, e.g. \"10 03, security 1 9FF9ED68, read F190\"; the first negative\n"
    "answer or missing answer ends the run. A VIN read (22 F1 90) also prints the VIN.\n"
    "Waits -t SECONDS per request (default 2, plus 5 after each response pending).\n"
    "  --tx ID          identifier the requests go from\n"
    "  --rx ID          identifier the answers come from\n"
    "  -b, --baud BAUD  bit rate (default 500000)\n"
    "  -t, --timeout SECONDS  wait per request\n"
    "  --flags N        connect flags (default: CAN_29BIT_ID when an identifier is 29-bit)\n"
    "  --no-pad         frames are padded unless this is given\n"
    "Exit 4 when no answer arrives, 5 for a negative response.\n"
    "Helpers, printing decoded results:\n"
    "  dtc [MASK]         DTCs whose status matches MASK (19 02, default FF)\n"
    "  clear-dtc [GROUP]  clears the DTCs of GROUP (14, default FFFFFF: all)\n"
    "  read DID...        one data identifier read (22) per DID, value in hex and text\n"
    "  security LEVEL [KEY]  asks for the seed of LEVEL (27); with KEY (hex) sends it\n",
    Needs::DEVICE,
    validate_uds,
    run_uds,
    nullptr};

} // namespace vkpt
