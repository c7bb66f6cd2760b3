// vkpt send: messages written in batches.
#include <algorithm>
#include <cstdio>

#include "bus.h"
#include "names.h"

namespace vkpt {

namespace {

// Parses each ID#DATA argument into a frame and rejects any payload longer than the protocol
// allows, once during validation and again when running. run_send checks the frames for 29-bit and
// 11-bit identifiers to choose connect flags, opens the device and channel, and starts the
// filters. It then writes the frames in batches of up to WRITE_BATCH messages, each converted by
// can_msg. A short acceptance stops the run with a failure that still records the number sent in
// the JSON result.
constexpr size_t WRITE_BATCH = 64;

std::vector<Frame> parse_send_frames(const Options &o) {
    std::vector<Frame> frames;
    std::string why;
    for (const std::string &a : o.args) {
        Frame f;
        if (!parse_frame(a, f, why)) throw usage(why);
        if (f.data.size() > max_payload(o.protocol))
            throw usage("frame \"" + a + "\" has " + std::to_string(f.data.size()) +
                        " data bytes, " + protocol_name(o.protocol) + " takes at most " +
                        std::to_string(max_payload(o.protocol)));
        frames.push_back(std::move(f));
    }
    // Reached only when there are no arguments, since a bad argument throws inside the loop above.
    if (frames.empty()) throw usage("send needs at least one ID#DATA");
    return frames;
}

void validate_send(const Options &o) {
    if (!o.has_protocol) throw usage("send needs -p PROTOCOL");
    check_filters(o);
    if (!is_can_id_protocol(o.protocol))
        throw usage("send takes CAN-identifier protocols (CAN, ISO15765, ...)");
    // The frames are discarded here; parsing only reports usage errors before a device is opened.
    parse_send_frames(o);
}

int run_send(Context &ctx) {
    const Options &o = ctx.opt;
    std::vector<Frame> frames = parse_send_frames(o);
    // Both flags can be true when 11-bit and 29-bit frames are mixed, and connect_flags receives
    // both.
    bool any_ext = false, any_std = false;
    for (const Frame &f : frames)
        (f.id.ext ? any_ext : any_std) = true;

    Device dev(ctx.api, o.device);
    Channel ch(ctx.api, dev, o.protocol, connect_flags(o, any_ext, any_std), o.baud);
    start_filters(ctx, ch, o.filters);

    size_t sent = 0;
    std::vector<pt_msg_t> batch;
    for (size_t start = 0; start < frames.size(); start += WRITE_BATCH) {
        check_interrupt();
        // For example, 150 frames go out as batches of 64, 64 and 22.
        size_t k = std::min(WRITE_BATCH, frames.size() - start);
        batch.resize(k);
        for (size_t i = 0; i < k; ++i)
            batch[i] = *can_msg(o.protocol, frames[start + i].id, frames[start + i].data, 0);
        // In and out: the number offered in, the number the device accepted out.
        uint32_t n = static_cast<uint32_t>(k);
        check(ctx.api, "PassThruWriteMsgs",
              ctx.api.WriteMsgs(ch.id(), batch.data(), &n, WRITE_TIMEOUT_MS));
        sent += n;
        // sent already includes this batch's partial count. For example, 64 + 30 accepted of 150
        // reports "accepted 94 of 150" and stops.
        if (n < k) {
            Failure f(EXIT_CALL_FAILED, "PassThruWriteMsgs accepted " + std::to_string(sent) +
                                            " of " + std::to_string(frames.size()) + " messages");
            json_add_num(ctx.result, "sent", static_cast<double>(sent));
            throw f;
        }
    }
    // The channel is disconnected and the device closed explicitly before the summary is printed.
    ch.disconnect();
    dev.close();
    if (o.json) {
        json_add_num(ctx.result, "sent", static_cast<double>(sent));
    } else {
        fprintf(out(), "sent %zu message%s on %s at %u\n", sent, sent == 1 ? "" : "s",
                protocol_name(o.protocol).c_str(), o.baud);
    }
    return EXIT_OK;
}

} // namespace

const Command SEND_COMMAND = {
    "send",
    "  send -p PROTO [-b BAUD] ID#DATA...  write messages\n",
    "usage: vkpt [-d NAME] send -p PROTO [-b BAUD] [--filter ...] [--flags N] ID#DATA...\n"
    "Writes the messages, up to 64 per call, at -b BAUD (default 500000):\n"
    "7E0#0210030000000000, 18DAF110#3E00 (29-bit), 123# (no data). DATA is hex,\n"
    "'.' may separate bytes.\n"
    "  -p, --protocol PROTO  as for monitor\n"
    "  -b, --baud BAUD  bit rate (default 500000)\n"
    "  --filter M:P    filters as for monitor\n"
    "  --flags N       connect flags\n"
    "Exit 1 when the device accepts fewer messages than were given.\n",
    Needs::DEVICE,
    validate_send,
    run_send,
    nullptr};

} // namespace vkpt
