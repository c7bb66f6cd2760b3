// vkpt monitor: received messages as they come, as text, JSON or candump lines.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bus.h"
#include "names.h"

namespace vkpt {

namespace {

// At most 64 messages per read.
constexpr size_t READ_BATCH = 64;

// Host time at receipt for candump lines: the read's return time, the earlier messages of a
// read set back by their time-stamp distance to its last one, never before the line printed
// last (or, for the first, before the monitor began).
struct ReceiptClock {
    int64_t last_us;
    int64_t at(int64_t read_us, uint32_t stamp, uint32_t last_stamp) {
        // The unsigned difference survives time-stamp wraparound, e.g. stamp 0xFFFFFF00 and last
        // 0x100 give 512 µs; with read 1,000,000, stamps 4000 and 5000 give 999,000, raised to the
        // last printed time if that is later.
        const int64_t t = read_us - static_cast<int64_t>(static_cast<uint32_t>(last_stamp - stamp));
        last_us = std::max(last_us, t);
        return last_us;
    }
};

// Wall-clock microseconds since the epoch, as candump times use.
int64_t epoch_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void print_msg(const Context &ctx, const pt_msg_t &m, int64_t received_us) {
    // DataSize is clamped to the data array, so a larger claimed size cannot read past it.
    const uint32_t size = std::min<uint32_t>(m.DataSize, PT_MSG_DATA_SIZE);
    // Only CAN-identifier protocols with at least 4 data bytes carry an identifier; otherwise all
    // bytes are data.
    const bool has_id = is_can_id_protocol(m.ProtocolID) && size >= 4;
    // An identifier above 0x7FF is shown as extended even without RXSTATUS_EXT29, e.g. 0x800
    // prints as 00000800.
    const bool ext = (m.RxStatus & RXSTATUS_EXT29) || (has_id && get_id(m.Data) > 0x7FF);
    const std::string id = has_id ? id_text(get_id(m.Data), ext) : "-";
    const uint8_t *data = has_id ? m.Data + 4 : m.Data;
    const size_t n = has_id ? size - 4 : size;
    std::vector<std::string> flags = rx_flag_names(m.RxStatus, m.ProtocolID);

    if (ctx.opt.candump) {
        // candump lines need an identifier, so messages without one and receive indications are
        // skipped.
        if (!has_id || (m.RxStatus & RX_INDICATIONS)) return;
        // e.g. 12,345,678 µs prints as (12.345678).
        fprintf(out(), "(%lld.%06lld) can0 %s#%s\n", static_cast<long long>(received_us / 1000000),
                static_cast<long long>(received_us % 1000000), id.c_str(),
                hex(data, n, "").c_str());
        return;
    }
    if (ctx.opt.json) {
        cJSON *o = cJSON_CreateObject();
        json_add_num(o, "timestamp_us", m.Timestamp);
        json_add_str(o, "protocol", protocol_name(m.ProtocolID));
        if (has_id) {
            json_add_str(o, "id", id);
            cJSON_AddBoolToObject(o, "ext", ext);
        }
        json_add_str(o, "data", hex(data, n, ""));
        json_add_num(o, "rx_status", m.RxStatus);
        cJSON *fl = cJSON_AddArrayToObject(o, "flags");
        for (const std::string &f : flags)
            cJSON_AddItemToArray(fl, cJSON_CreateString(f.c_str()));
        json_line(o);
        return;
    }
    std::string names;
    for (const std::string &f : flags)
        names += (names.empty() ? "" : ",") + f;
    // The time stamp is split into seconds and microseconds, e.g. 2,500,000 prints as 2.500000.
    fprintf(out(), "%6u.%06u  %-8s  [%zu]  %s%s%s\n", m.Timestamp / 1000000, m.Timestamp % 1000000,
            id.c_str(), n, hex(data, n, " ").c_str(), names.empty() ? "" : "  ", names.c_str());
}

// True when stdout went away (a closed pipe): there is no one left to print for.
bool stdout_gone() {
    return fflush(out()) != 0 || ferror(out());
}

void validate_monitor(const Options &o) {
    // The checks run in order and the first broken rule throws.
    if (!o.has_protocol) throw usage("monitor needs -p PROTOCOL");
    check_filters(o);
    if (is_iso15765(o.protocol) && o.filters.empty())
        throw usage("monitor on " + protocol_name(o.protocol) +
                    " needs --filter MASK:PATTERN:FLOWID");
    validate_no_args(o);
    // -n 0 is refused, since it could never be met.
    if (o.has_count && o.count == 0) throw usage("-n needs a count above 0");
    if (o.candump && (o.json || !is_can_id_protocol(o.protocol)))
        throw usage("--candump is for CAN-identifier protocols, without --json");
}

int run_monitor(Context &ctx) {
    const Options &o = ctx.opt;
    // e.g. -t 2.5 sets the deadline 2,500,000 µs ahead; without -t the deadline is never reached
    // and is never consulted.
    const auto deadline =
        o.has_seconds
            ? Clock::now() + std::chrono::microseconds(static_cast<int64_t>(o.seconds * 1e6))
            : Clock::time_point::max();
    Device dev(ctx.api, o.device);
    // CAN_ID_BOTH by default, so 11-bit and 29-bit identifiers are both received.
    Channel ch(ctx.api, dev, o.protocol, o.has_flags ? o.flags : CAN_ID_BOTH, o.baud);
    if (o.filters.empty() && is_can_id_protocol(o.protocol)) {
        FilterSpec all; // mask 0: every identifier passes
        start_filters(ctx, ch, {all});
    } else {
        // For a protocol without CAN identifiers and no filters, the list is empty and no filter
        // is started.
        start_filters(ctx, ch, o.filters);
    }

    std::vector<pt_msg_t> buf(READ_BATCH);
    // The first receipt time can never be earlier than the moment the monitor began.
    ReceiptClock receipt{epoch_us()};
    uint32_t got = 0;
    bool gone = false;
    while (!interrupted() && !gone && (!o.has_count || got < o.count)) {
        // Each read waits at most READ_SLICE_MS, so Ctrl-C and the deadline are checked between
        // reads.
        uint32_t wait = READ_SLICE_MS;
        if (o.has_seconds) {
            if (Clock::now() >= deadline) break;
            wait = std::min(wait, ms_until(deadline));
        }
        // With -n only the remainder is asked for, e.g. 10 wanted and 7 got asks for 3, so no more
        // than COUNT are printed.
        size_t want = o.has_count ? o.count - got : buf.size();
        uint32_t n = read_some(ctx, ch, buf, want, wait);
        const int64_t now_us = epoch_us();
        for (uint32_t i = 0; i < n; ++i)
            print_msg(ctx, buf[i], receipt.at(now_us, buf[i].Timestamp, buf[n - 1].Timestamp));
        got += n;
        gone = stdout_gone();
    }
    ch.disconnect();
    dev.close();
    // With interrupts, a closed stdout and a reached count excluded, only the -t deadline can
    // leave the loop short, so this result comes only with -t.
    if (o.has_count && got < o.count && !interrupted() && !gone)
        throw Failure(EXIT_NO_ANSWER, "monitor: " + std::to_string(got) + " of " +
                                          std::to_string(o.count) + " messages within " +
                                          seconds_text(o.seconds) + " s");
    return EXIT_OK;
}

} // namespace

const Command MONITOR_COMMAND = {
    "monitor",
    "  monitor -p PROTO [-b BAUD] [...]    print received messages until Ctrl-C\n",
    "usage: vkpt [-d NAME] monitor -p PROTO [-b BAUD] [--filter MASK:PATTERN[:FLOWID]]...\n"
    "                              [-n COUNT] [-t SECONDS] [--flags N] [--candump]\n"
    "Connects and prints received messages as they come:\n"
    "  SECONDS.MICROS  ID  [LEN]  DATA  FLAGS\n"
    "  -p, --protocol PROTO  CAN, ISO15765, ISO9141, ISO14230, J1850VPW, J1850PWM,\n"
    "                  or a number\n"
    "  -b, --baud BAUD  bit rate (default 500000)\n"
    "  --filter M:P    pass filter: identifier & M == P (hex); default: all pass (CAN)\n"
    "  --filter M:P:F  ISO 15765 flow-control filter, F the identifier flow control goes\n"
    "                  to; ISO 15765 needs at least one\n"
    "  -n, --count COUNT  stop after COUNT messages\n"
    "  -t, --timeout SECONDS  stop after SECONDS; with -n, fewer than COUNT by then is\n"
    "                  exit 4\n"
    "  --flags N       connect flags (default CAN_ID_BOTH, 0x800)\n"
    "  --candump       print as candump -L does: (EPOCH.MICROS) can0 ID#DATA, the host's\n"
    "                  time at receipt; such a capture plays back with vci-sim --replay\n"
    "                  and the can-utils\n"
    "Stops on Ctrl-C with exit status 0.\n",
    Needs::DEVICE,
    validate_monitor,
    run_monitor,
    nullptr};

} // namespace vkpt
