/*
 * Serves one connected stream for the simulator core. open() installs the stream and may send a
 * greeting; on_readable() reads what arrived and passes it either to the frame parser or, after a
 * relay select, to the boot loader link; serve() answers each parsed request. serve() records the
 * request, consults the core's fault table and runs the device handler while holding core_.mu,
 * then logs and writes the reply outside the lock, shaped by the fault. Every write goes through
 * send_all(), which drops the session when the stream fails while the core is not stopping.
 */
#include "sim_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vcisim {

namespace {

// Sent on connect so the host's drain sees data at once; holds no frame marker.
const char GREETING[] = "VKSIM\r\n";

// Indexes the names by the enum's value, so this table must list the kinds in declaration order;
// any value past its end gives "?".
const char *kind_name(Fault::Kind k) {
    static const char *const names[] = {"NONE",      "DELAY", "STATUS",       "RAW",
                                        "WRONG_SEQ", "SPLIT", "BYTE_BY_BYTE", "GARBAGE_FIRST",
                                        "NO_REPLY",  "DROP",  "PAYLOAD"};
    return static_cast<size_t>(k) < sizeof(names) / sizeof(names[0]) ? names[k] : "?";
}

// Kinds listed here produce a reply without the device: they send their own status, bytes or
// payload, or nothing at all. The other kinds run the handler and only change how its reply is
// delivered.
bool runs_handler(Fault::Kind k) {
    switch (k) {
    case Fault::STATUS:
    case Fault::RAW:
    case Fault::NO_REPLY:
    case Fault::DROP:
    case Fault::PAYLOAD:
        return false;
    default:
        return true;
    }
}

// "tx proto=5 flags=0x100 data=18DAF1103E00": one line per message of a write.
std::string tx_line(const TxMessage &m) {
    // 64 bytes leave room for the fixed text and two 32-bit numbers in full, so the head is never
    // cut short.
    char head[64];
    snprintf(head, sizeof(head), "tx proto=%u flags=0x%X data=", m.protocol, m.tx_flags);
    std::string line = head;
    static const char hex[] = "0123456789ABCDEF";
    for (uint8_t b : m.data) {
        line += hex[b >> 4];
        line += hex[b & 15];
    }
    return line;
}

// Commands that only read the device's state schedule nothing on the bus.
bool may_start_traffic(uint8_t cmd) {
    switch (cmd) {
    case CMD_FETCH:
    case CMD_READ_VERSION:
    case CMD_STATUS:
    case CMD_READ_MARKS:
    case CMD_GET_LAST_ERROR:
        return false;
    default:
        return true;
    }
}

} // namespace

void Session::open(std::unique_ptr<Stream> s) {
    // Closes any previous stream first, so the connected count and the host's channels are
    // released before the new connection is counted.
    drop();
    stream_ = std::move(s);
    bool greet;
    {
        std::lock_guard<std::mutex> lk(core_.mu);
        ++core_.accepted;
        ++core_.connected;
        greet = core_.device.state.greet;
    }
    core_.cv.notify_all();
    core_.log("connect " + stream_->name());
    // sizeof - 1 leaves out the terminating NUL, so the greeting is sent as 7 bytes.
    if (greet) send_all(reinterpret_cast<const uint8_t *>(GREETING), sizeof(GREETING) - 1);
}

void Session::drop() {
    if (!stream_) return;
    stream_->close();
    stream_.reset();
    parser_.reset();
    boot_link_.reset();
    {
        std::lock_guard<std::mutex> lk(core_.mu);
        --core_.connected;
        core_.device.host_gone(host_);
    }
    core_.cv.notify_all();
    core_.log("disconnect");
}

bool Session::send_all(const uint8_t *data, size_t len) {
    // An empty write reports success even without a stream, which SPLIT relies on when its split
    // point is at the frame's end.
    if (!len) return true;
    if (!stream_ || core_.stopping.load()) return false;
    if (stream_->write_all(data, len, -1, core_.stop_rd)) return true;
    // During shutdown the stream is left in place and is not dropped here.
    if (!core_.stopping.load()) drop();
    return false;
}

void Session::on_readable() {
    uint8_t buf[8192];
    size_t n = 0;
    // A wait of 0 only collects bytes that are already there. The core's stop descriptor is passed
    // as the cancel descriptor.
    Stream::Read r = stream_->read(buf, sizeof(buf), n, 0, core_.stop_rd);
    if (r == Stream::Read::NOTHING) return;
    if (r == Stream::Read::GONE) {
        drop();
        return;
    }
    // Once a boot link exists, every byte goes to the boot loader and none reaches the frame
    // parser. Each reply is sent after its own delay, and the loop stops as soon as a pause is cut
    // short or a send fails.
    if (boot_link_) {
        bool drop_link = false;
        for (const BootWrite &w : boot_link_->feed(buf, n, drop_link))
            if (!boot_pause(core_.stop_rd, w.delay_ms) || !send_all(w.bytes)) return;
        if (drop_link) drop();
        return;
    }
    std::vector<Request> got;
    parser_.feed(buf, n, got);
    for (const Request &req : got) {
        if (!stream_ || core_.stopping.load()) break;
        // serve() may drop the session, which is why stream_ is checked again before the boot link
        // is created.
        serve(req);
        BootLoader *boot = nullptr;
        {
            std::lock_guard<std::mutex> lk(core_.mu);
            boot = core_.boot;
        }
        if (stream_ && boot && req.cmd == CMD_DEVHUB_SELECT) {
            boot_link_.reset(new BootLoader::StreamLink(*boot));
            // Bytes after the select are meant for the boot loader, so any further requests parsed
            // from this same read are left unserved.
            break;
        }
    }
}

void Session::serve(const Request &req) {
    Fault f;
    std::vector<uint8_t> payload;
    std::vector<TxMessage> written; // of a write the device accepted, for the log
    bool drop_link = false;
    bool wake_bus = false;
    {
        std::unique_lock<std::mutex> lk(core_.mu);
        core_.record(req);
        auto it = core_.faults.find(req.cmd);
        if (it != core_.faults.end()) {
            f = it->second;
            // A positive count is a number of uses: the fault is removed after its last one. A
            // count of 0 or below is never decremented, so that fault applies to every request
            // with this command.
            if (it->second.count > 0 && --it->second.count == 0) core_.faults.erase(it);
        }
        if (runs_handler(f.kind)) {
            // A fetch with a time-out waits here for frames; the lock is free meanwhile.
            if (uint32_t wait = core_.device.fetch_wait_ms(req, host_)) {
                // Other waiters on cv are woken before this thread sleeps. The wait ends when the
                // deadline passes, when a frame for this host is ready, or when the core stops.
                core_.cv.notify_all();
                auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
                core_.cv.wait_until(lk, until, [&] {
                    return core_.stopping.load() || core_.device.fetch_ready(req, host_);
                });
            }
            payload = core_.device.handle(req, host_);
            drop_link = core_.device.take_drop();
            // The write is logged only when the reply's first two bytes are both zero, and only
            // when a log hook is set.
            if (core_.log_hook && req.cmd == CMD_WRITE && payload.size() >= 2 && !payload[0] &&
                !payload[1])
                written = core_.device.vehicle.last_write;
            wake_bus = may_start_traffic(req.cmd);
        }
    }
    // Woken outside the lock, so a woken thread does not block on it at once.
    if (wake_bus) core_.bus_cv.notify_all(); // periodic, flow control or replay may start
    core_.cv.notify_all();

    char line[96];
    snprintf(line, sizeof(line), "rx cmd=0x%02X seq=%u len=%zu%s%s", req.cmd, req.seq,
             req.payload.size(), f.kind == Fault::NONE ? "" : " fault=",
             f.kind == Fault::NONE ? "" : kind_name(f.kind));
    core_.log(line);
    for (const TxMessage &m : written)
        core_.log(tx_line(m));

    if (drop_link) { // the device restarts instead of answering
        drop();
        return;
    }
    // The reply carries the request's sequence number plus one, wrapped to 3 bits: a request with
    // seq 7 is answered with seq 0. WRONG_SEQ echoes the request's own value instead.
    const uint8_t seq = static_cast<uint8_t>((req.seq + 1) & 7);
    switch (f.kind) {
    case Fault::NONE:
        send_all(encode_frame(req.cmd, seq, payload));
        break;
    case Fault::DELAY:
        core_.pause(f.delay_ms);
        send_all(encode_frame(req.cmd, seq, payload));
        break;
    case Fault::STATUS:
        core_.pause(f.delay_ms);
        send_all(encode_frame(req.cmd, seq, status_payload(f.status)));
        break;
    case Fault::RAW:
        core_.pause(f.delay_ms);
        send_all(f.raw);
        break;
    case Fault::WRONG_SEQ:
        send_all(encode_frame(req.cmd, req.seq & 7, payload));
        break;
    case Fault::SPLIT: {
        std::vector<uint8_t> fr = encode_frame(req.cmd, seq, payload);
        // The split point is clamped to the frame's length. For a 10-byte frame and split_at 4,
        // the host gets 4 bytes, then the remaining 6 after the delay. A split_at of 20 sends the
        // whole frame first and then an empty write.
        size_t at = std::min(f.split_at, fr.size());
        if (send_all(fr.data(), at)) {
            core_.pause(f.delay_ms);
            send_all(fr.data() + at, fr.size() - at);
        }
        break;
    }
    case Fault::BYTE_BY_BYTE: {
        std::vector<uint8_t> fr = encode_frame(req.cmd, seq, payload);
        for (size_t i = 0; i < fr.size(); ++i) {
            if (i) core_.pause(f.delay_ms);
            if (!send_all(&fr[i], 1)) break;
        }
        break;
    }
    case Fault::GARBAGE_FIRST: {
        std::vector<uint8_t> fr = encode_frame(req.cmd, seq, payload);
        // With a delay, the garbage and the frame go out as two writes. Without one, they are
        // joined into a single write.
        if (f.delay_ms) {
            if (send_all(f.raw)) {
                core_.pause(f.delay_ms);
                send_all(fr);
            }
        } else {
            std::vector<uint8_t> all = f.raw;
            all.insert(all.end(), fr.begin(), fr.end());
            send_all(all);
        }
        break;
    }
    case Fault::NO_REPLY:
        break;
    case Fault::DROP:
        core_.pause(f.delay_ms);
        drop();
        break;
    case Fault::PAYLOAD:
        core_.pause(f.delay_ms);
        send_all(encode_frame(req.cmd, seq, f.raw));
        break;
    }
}

} // namespace vcisim
