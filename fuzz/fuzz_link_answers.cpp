// A real link over a socket pair whose peer answers every request (follow-ups included)
// from the fuzz input, while the input also picks the operations and their arguments.
//
// Input: byte 0 gives the number of operations, each an 8-byte record; the rest feeds the
// peer, one answer per request. The peer closes its end when the answers run out, when an
// answer says so, or when the link has read a whole answer and still waits (a half frame or
// a discarded one), so no wait lasts long. Traps (abort) when an operation writes past the
// host's buffers or returns more than it was given room for.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include "common/link_kinds.h"
#include "fuzz_quiet.h"
#include "link/j2534_com.h"
#include "link/transport/tcp.h"
#include "link/wire.h"
#include "log/j2534_log.h"

namespace {

#ifdef SIOCOUTQ
// Counted in idle 1 ms polls. With the unread count the peer knows the link has taken every byte,
// so a few polls suffice.
constexpr int STUCK_MS = 3;
#else
constexpr int STUCK_MS = 50; // without the unread count, give the link time to read
#endif
// Byte 0 of a record picks the operation; bytes 1–7 are its arguments.
constexpr size_t OP_RECORD = 8;
constexpr size_t MAX_OPS = 16;
// Fill for the bytes after each host buffer; any other value there means something was written
// past the buffer.
constexpr uint8_t GUARD = 0xA5;

// Prints the place and condition before aborting, so the fuzzer records the input. The do-while
// lets it stand as one statement after an if.
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// Bytes taken in order; 0 once used up.
struct Stream {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    // Past the end this yields 0 without moving, so every reader of the stream keeps working on
    // short input.
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    // Always appends exactly len bytes, zeros once the input is used up.
    void take(std::vector<uint8_t> &out, size_t len) {
        for (size_t i = 0; i < len; ++i)
            out.push_back(byte());
    }
};

// Loops over partial sends and retries after EINTR. MSG_NOSIGNAL keeps a closed link from raising
// SIGPIPE; a failed or zero send returns false.
bool send_all(int fd, const uint8_t *data, size_t len) {
    while (len) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Layout: 0x55, cmd, low 8 length bits, then 5 high length bits with the sequence in bits 5–7, the
// body, and a 0 trailer. len_field is taken apart from body so it can lie. Length 0x123 with seq 2
// gives 0x23 and 0x41.
void put_frame(std::vector<uint8_t> &out, uint8_t cmd, uint8_t seq,
               const std::vector<uint8_t> &body, uint32_t len_field) {
    out.push_back(0x55);
    out.push_back(cmd);
    out.push_back(static_cast<uint8_t>(len_field & 0xFF));
    out.push_back(static_cast<uint8_t>(((len_field >> 8) & 0x1F) | ((seq & 7) << 5)));
    out.insert(out.end(), body.begin(), body.end());
    out.push_back(0);
}

// The answer body: status word, then bytes shaped for the command or raw.
std::vector<uint8_t> answer_body(Stream &s, uint8_t status_sel, uint8_t body_sel, uint8_t cmd,
                                 const std::vector<uint8_t> &req) {
    std::vector<uint8_t> b;
    uint16_t status = 0;
    // Selector 7 leaves the status word out entirely.
    switch (status_sel) {
    case 0:
        status = 0;
        break;
    case 1:
        status = 7;
        break; // ERR_FAILED: the link fetches the text
    case 2:
        status = 9;
        break; // ERR_TIME_OUT
    case 3:
        status = 0x10;
        break; // ERR_BUFFER_EMPTY
    case 4:
        status = 0x11;
        break; // ERR_BUFFER_FULL
    case 5:
        // One of 0x1000 to 0x1003.
        status = static_cast<uint16_t>(0x1000 + s.byte() % 4);
        break;
    case 6:
        status = s.u16();
        break;
    default:
        break; // none: the body alone
    }
    // The status word is written low byte first.
    if (status_sel != 7) {
        b.push_back(static_cast<uint8_t>(status));
        b.push_back(static_cast<uint8_t>(status >> 8));
    }
    // Body 0 is up to 255 raw bytes, 1 is up to 6199, 2 is shaped for the command, and 3 is empty.
    switch (body_sel) {
    case 0:
        s.take(b, s.byte());
        break;
    case 1:
        s.take(b, s.u16() % 6200);
        break;
    case 2:
        if (cmd == J2534_CMD_FETCH) {
            // The count byte is sent as drawn, but only count % 8 records follow, so the count can
            // overstate them.
            uint8_t frames = s.byte();
            b.push_back(frames);
            b.push_back(0);
            for (unsigned i = 0; i < frames % 8u; ++i) {
                s.take(b, 12); // protocol, status, timestamp
                uint8_t sel = s.byte();
                // Selectors from 0xF0 up give sizes near the limit, up to 7 over it; 0xFF gives
                // PT_MSG_DATA_SIZE + 7.
                uint16_t ds =
                    sel < 0xF0 ? sel : static_cast<uint16_t>(PT_MSG_DATA_SIZE - 8 + (sel & 15));
                b.push_back(static_cast<uint8_t>(ds));
                b.push_back(static_cast<uint8_t>(ds >> 8));
                s.take(b, 2);
                // Data fills the padded length with the values 0, 1, 2 and so on.
                uint32_t padded = padded_data_size(ds);
                for (uint32_t k = 0; k < padded; ++k)
                    b.push_back(static_cast<uint8_t>(k));
            }
        } else if (cmd == J2534_CMD_IOCTL && req.size() >= 8) {
            // Bytes 2–3 of the request are sent back as the ioctl ID.
            b.insert(b.end(), req.begin() + 2, req.begin() + 4); // the ioctl echoed
            // The count and the number of 4-byte items (byte × 4) are drawn separately, so they
            // can disagree.
            uint8_t count = s.byte();
            b.push_back(count);
            b.push_back(0);
            b.push_back(0);
            b.push_back(0);
            s.take(b, s.byte() * 4u);
        } else if (cmd == J2534_CMD_GET_LAST_ERROR) {
            uint8_t len = s.byte();
            b.push_back(len);
            b.push_back(0);
            // Filled with 'x' once the input runs out, so the text always has its stated length
            // and no NUL byte is added.
            for (unsigned i = 0; i < len; ++i)
                b.push_back(static_cast<uint8_t>(s.empty() ? 'x' : s.byte()));
        } else {
            s.take(b, 16);
        }
        break;
    default:
        break;
    }
    return b;
}

// Answers one request; false when the peer has closed its end.
bool answer(int fd, Stream &s, uint8_t cmd, uint8_t seq, const std::vector<uint8_t> &req) {
    // Half-closing ends any read the link is waiting on.
    if (s.empty()) {
        shutdown(fd, SHUT_WR);
        return false;
    }
    uint8_t a = s.byte(), b = s.byte();
    uint8_t kind = a & 7;
    if (kind == 7) {
        shutdown(fd, SHUT_WR);
        return false;
    }
    // The answer carries the request's sequence plus one. Requests are checked to be at most 6, so
    // this stays within 3 bits.
    uint8_t reply_seq = static_cast<uint8_t>(seq + 1);
    std::vector<uint8_t> out;
    if (kind == 4 || kind == 5) { // a decoy first: wrong sequence, or wrong command
        std::vector<uint8_t> junk;
        s.take(junk, s.byte() % 24);
        // Swaps 0x49 and 0x4C, and any other command becomes 0x49, so the decoy's command always
        // differs.
        uint8_t decoy_cmd = kind == 5 ? static_cast<uint8_t>(cmd == 0x49 ? 0x4C : 0x49) : cmd;
        // Adds 1 to 6; put_frame keeps 3 bits, so the decoy's sequence never equals the real one.
        // For example, 3 + 6 = 9 becomes 1.
        uint8_t decoy_seq =
            kind == 4 ? static_cast<uint8_t>(reply_seq + 1 + s.byte() % 6) : reply_seq;
        put_frame(out, decoy_cmd, decoy_seq, junk, static_cast<uint32_t>(junk.size()));
    } else if (kind == 6) { // raw bytes first
        s.take(out, s.byte());
    }
    // Bits 3–5 of a choose the status and bits 0–1 of b the body.
    std::vector<uint8_t> body = answer_body(s, (a >> 3) & 7, b & 3, cmd, req);
    uint32_t len_field = static_cast<uint32_t>(body.size());
    // A 13-bit length from the input that need not match the body size.
    if (b & 0x10) len_field = s.u16() & 0x1FFF; // a length that may lie
    put_frame(out, cmd, reply_seq, body, len_field);
    if (b & 8) s.take(out, s.byte() % 32); // left for the next exchange
    if (b & 4 && out.size() > 1) {         // in two writes
        // The cut falls between 1 and size − 1, so neither write is empty.
        size_t cut = 1 + s.byte() % (out.size() - 1);
        if (!send_all(fd, out.data(), cut)) return false;
        return send_all(fd, out.data() + cut, out.size() - cut);
    }
    return send_all(fd, out.data(), out.size());
}

// True while the link waits on the answer just sent although it has read all of it: the
// request is still the one in flight and its sequence has not moved.
bool link_stuck(int fd, const FrameReader &reader, uint8_t cmd, uint8_t seq) {
    // Without SIOCOUTQ this stays 0 and only the reader's state decides, hence the longer
    // STUCK_MS.
    int unread = 0;
#ifdef SIOCOUTQ
    // A failed query counts as stuck.
    if (ioctl(fd, SIOCOUTQ, &unread) != 0) return true;
#else
    (void)fd;
#endif
    return unread == 0 && reader.expected() == cmd && reader.sequence() == seq;
}

// The peer: reads request frames, checks their shape, answers each from the stream.
void peer(int fd, Stream *s, const FrameReader *reader) {
    std::vector<uint8_t> buf;
    bool closed = false, answered = false;
    uint8_t last_cmd = 0, last_seq = 0;
    int stuck_ms = 0;
    uint8_t tmp[16384];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        // Polls every 1 ms while open, so each timeout adds one to the stuck count. After closing
        // it only waits for the link's end.
        int r = poll(&p, 1, closed ? 1000 : 1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) {
            // Idle time before the first answer or after closing is not counted.
            if (closed || !answered) continue;
            // Counts consecutive stuck polls; one poll where the link has moved on starts the
            // count over.
            stuck_ms = link_stuck(fd, *reader, last_cmd, last_seq) ? stuck_ms + 1 : 0;
            if (stuck_ms >= STUCK_MS) {
                shutdown(fd, SHUT_WR); // ends the link's wait at once
                closed = true;
            }
            continue;
        }
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        // The link closed its end or the receive failed, so the peer stops.
        if (n <= 0) break;
        buf.insert(buf.end(), tmp, tmp + n);
        while (buf.size() >= 4) {
            CHECK(buf[0] == 0x55);
            // The length is 13 bits and the sequence the top 3 bits of byte 3.
            uint32_t len = buf[2] | ((buf[3] & 0x1Fu) << 8);
            uint8_t seq = buf[3] >> 5;
            CHECK(len <= REQ_PAYLOAD_MAX && seq <= 6);
            // Waits until the whole frame is in: 4 header bytes, the body and the trailer.
            if (buf.size() < len + 5) break;
            uint8_t cmd = buf[1];
            std::vector<uint8_t> req(buf.begin() + 4, buf.begin() + 4 + len);
            buf.erase(buf.begin(), buf.begin() + 5 + len);
            // After closing, requests are still taken out of the buffer but get no answer.
            if (closed) continue;
            closed = !answer(fd, *s, cmd, seq, req);
            answered = true;
            last_cmd = cmd;
            last_seq = seq;
            stuck_ms = 0;
        }
    }
    close(fd);
}

// One link and its peer thread.
struct Session {
    J2534_com com;
    std::thread thread;
    // The shared answer stream, read by the peer thread and kept across reconnects.
    Stream *answers;

    explicit Session(Stream *s) : answers(s) { connect(); }
    ~Session() { disconnect(); }

    void connect() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
        com.attach(DEV_TYPE_LAN, std::make_unique<TcpTransport>(fds[0]));
        // The peer watches the link's reader through this pointer. The reader lives in com, and
        // disconnect joins the thread before com goes away.
        thread = std::thread(peer, fds[1], answers, &LinkTestAccess::reader(com));
    }
    void disconnect() {
        // Must come before the join: the peer loops until its receive sees the link's end, so
        // joining first would never return.
        com.attach(DEV_TYPE_LAN, nullptr); // closes the link's end: the peer sees the end
        if (thread.joinable()) thread.join();
    }
};

// Host arrays with guard bytes after them; ASan sees past the guards.
template <typename T> struct Guarded {
    // Allocates exactly count + guard_count elements and fills them all with GUARD, so ASan
    // catches writes beyond the allocation and check catches writes into the guard bytes.
    explicit Guarded(size_t count, size_t guard_count = 2) : n(count), total(count + guard_count) {
        mem = static_cast<uint8_t *>(malloc(total * sizeof(T)));
        memset(mem, GUARD, total * sizeof(T));
    }
    ~Guarded() { free(mem); }
    T *get() { return reinterpret_cast<T *>(mem); }
    // Every byte after the first n elements must still hold GUARD.
    void check() const {
        for (size_t i = n * sizeof(T); i < total * sizeof(T); ++i)
            CHECK(mem[i] == GUARD);
    }
    size_t n, total;
    uint8_t *mem;
};

// DataSize is set as given, but at most PT_MSG_DATA_SIZE bytes are filled, so oversized messages
// are possible.
void fill_msg(pt_msg_t &m, uint32_t protocol, uint32_t size, uint8_t seed) {
    m.ProtocolID = protocol;
    m.RxStatus = 0;
    m.TxFlags = seed;
    m.Timestamp = 0;
    m.DataSize = size;
    m.ExtraDataIndex = 0;
    for (uint32_t i = 0; i < size && i < PT_MSG_DATA_SIZE; ++i)
        m.Data[i] = static_cast<uint8_t>(seed + i);
}

// Values below 0xE0 give 0–16; the rest use the table of edge values. For example, 0xE3 = 227, and
// 227 % 7 = 3, which selects 16.
uint32_t pick_channel(uint8_t v) {
    static const uint32_t channels[] = {0, 1, 2, 16, 17, 0xFFFF, 0x10001};
    return v < 0xE0 ? v % 17 : channels[v % (sizeof channels / sizeof channels[0])];
}

// Values below 0xC0 give 1–12, the rest the table. For example, 0xC0 = 192, and 192 % 9 = 3, which
// selects 12.
uint32_t pick_size(uint8_t v) {
    static const uint32_t sizes[] = {
        0, 1, 4, 12, 13, 260, 261, PT_MSG_DATA_SIZE, PT_MSG_DATA_SIZE + 1};
    return v < 0xC0 ? 1 + v % 12 : sizes[v % (sizeof sizes / sizeof sizes[0])];
}

void op_read(J2534_com &com, const uint8_t *p) {
    // Asks for 0 to 8 messages. The timeout is 0 when p[3] is odd, otherwise its high nibble.
    uint32_t wanted = p[2] % 9;
    uint32_t timeout = p[3] & 1 ? 0 : p[3] >> 4;
    Guarded<pt_msg_t> msgs(wanted);
    uint32_t count = wanted;
    int32_t status = com.read_msgs(pick_channel(p[1]), msgs.get(), &count, timeout);
    CHECK(count <= wanted);
    // A failed read must report no messages.
    CHECK(status == STATUS_NOERROR || count == 0);
    for (uint32_t i = 0; i < count; ++i)
        CHECK(msgs.get()[i].DataSize <= PT_MSG_DATA_SIZE);
    msgs.check();
}

void op_write(J2534_com &com, const uint8_t *p) {
    // One to four messages, their sizes from bytes 3–6 and a shared seed from byte 7.
    uint32_t n = 1 + p[2] % 4;
    std::vector<pt_msg_t> msgs(n);
    for (uint32_t i = 0; i < n; ++i)
        fill_msg(msgs[i], 6, pick_size(p[3 + i]), p[7]);
    uint32_t count = n;
    int32_t status = com.write_msgs(pick_channel(p[1]), msgs.data(), &count, p[7] & 15);
    CHECK(count <= n);
    (void)status;
}

void op_connect(J2534_com &com, const uint8_t *p) {
    // Includes values outside the known ones.
    static const uint32_t protocols[] = {3, 4, 5, 6, 0x8FFD, 0x8FFC, 0x800D, 0x12345};
    uint32_t channel = 0;
    // Bytes 2–3 and bytes 4–7 give its two other arguments.
    com.dev_connect(protocols[p[1] % 8], get_u16le(p + 2), get_u32le(p + 4), &channel);
}

void op_qconnect(J2534_com &com, const uint8_t *p) {
    uint32_t channel = 0;
    // Passes 1 to 7 bytes starting at p + 1, all within the record.
    com.dev_qconnect(p + 1, 1 + p[1] % 7, &channel);
}

void op_periodic(J2534_com &com, const uint8_t *p) {
    pt_msg_t msg;
    fill_msg(msg, 6, pick_size(p[2]), p[3]);
    uint32_t id = 0;
    com.start_periodic_msg(pick_channel(p[1]), &msg, &id, get_u16le(p + 4));
}

void op_filter(J2534_com &com, const uint8_t *p) {
    pt_msg_t mask, pattern, flow;
    // Mask and pattern get 0–13 bytes and the flow message 0–6.
    fill_msg(mask, 6, p[3] % 14, 0xFF);
    fill_msg(pattern, 6, p[4] % 14, 0x10);
    fill_msg(flow, 6, p[5] % 7, 0x20);
    uint32_t id = 0;
    com.start_msg_filter(pick_channel(p[1]), p[2] % 5, &mask, &pattern, &flow, &id);
}

void op_version(J2534_com &com, const uint8_t *) {
    Guarded<char> text(80, 16);
    // On success the text must end within its 80 bytes.
    if (com.read_version(text.get()) == STATUS_NOERROR) CHECK(memchr(text.get(), 0, 80));
    text.check();
}

void op_marks(J2534_com &com, const uint8_t *) {
    Guarded<mark_t> marks(1, 1);
    com.read_marks(marks.get());
    marks.check();
}

void op_status(J2534_com &com, const uint8_t *p) {
    uint16_t tp = 0;
    uint32_t mem = 0, mv = 0;
    com.dev_status(pick_channel(p[1]), &tp, &mem, &mv);
}

void op_secacc(J2534_com &com, const uint8_t *p) {
    pt_msg_t msg;
    fill_msg(msg, 6, pick_size(p[2]), p[3]);
    uint8_t bytes[32] = {1, 2, 3};
    // A message or null, chosen by bit 0 of p[4]; the byte count of 0–32 fits the 32-byte array.
    com.secacc(pick_channel(p[1]), p[4] & 1 ? &msg : nullptr, p[5], bytes, p[6] % 33, p[7], p[6],
               p[7] & 7);
}

void op_ioctl(J2534_com &com, const uint8_t *p) {
    uint32_t channel = pick_channel(p[1]);
    switch (p[2] % 10) {
    case 0: { // GET_CONFIG
        uint32_t n = 1 + p[3] % 6;
        Guarded<SCONFIG> pairs(n);
        for (uint32_t i = 0; i < n; ++i)
            pairs.get()[i] = {i + 1, 0};
        SCONFIG_LIST list = {n, pairs.get()};
        com.ioctl(channel, GET_CONFIG, &list, nullptr);
        // The call must not change the list's count.
        CHECK(list.NumOfParams == n);
        pairs.check();
        break;
    }
    case 1: {
        uint32_t mv = 0;
        com.ioctl(channel, READ_VBATT, nullptr, &mv);
        break;
    }
    case 2: { // FIVE_BAUD_INIT
        uint8_t in_bytes[2] = {p[3], 0};
        SBYTE_ARRAY in = {1, in_bytes};
        Guarded<uint8_t> key(2, 16);
        SBYTE_ARRAY out = {2, key.get()};
        com.ioctl(channel, FIVE_BAUD_INIT, &in, &out);
        CHECK(out.NumOfBytes <= 2);
        key.check();
        break;
    }
    case 3: { // FAST_INIT
        pt_msg_t in;
        fill_msg(in, 3, pick_size(p[3]), p[4]);
        Guarded<pt_msg_t> out(1, 1);
        // Starts at 0 so the size check below tests what the call wrote.
        out.get()->DataSize = 0;
        com.ioctl(channel, FAST_INIT, &in, out.get());
        CHECK(out.get()->DataSize <= PT_MSG_DATA_SIZE);
        out.check();
        break;
    }
    case 4: { // GET_DEVICE_INFO
        uint32_t n = 1 + p[3] % 6;
        Guarded<SPARAM> params(n);
        for (uint32_t i = 0; i < n; ++i)
            params.get()[i] = {i + 1, 0, 0};
        SPARAM_LIST list = {n, params.get()};
        com.ioctl(channel, GET_DEVICE_INFO, &list, nullptr);
        params.check();
        break;
    }
    case 5:
    case 6: { // ISO13400_GET_INFO, HSFZ_GET_INFO
        // Room is 0 or p[4]; with no room a null buffer is passed.
        uint32_t room = p[3] % 2 ? p[4] : 0;
        Guarded<uint8_t> bytes(room, 16);
        SBYTE_ARRAY out = {room, room ? bytes.get() : nullptr};
        int32_t status =
            com.ioctl(channel, p[2] % 10 == 5 ? ISO13400_GET_INFO : HSFZ_GET_INFO, nullptr, &out);
        if (status == STATUS_NOERROR) CHECK(out.NumOfBytes <= room);
        bytes.check();
        break;
    }
    case 7: {
        uint32_t value = 0;
        // Bit 1 of p[3] chooses whether an output pointer is passed at all.
        com.ioctl(channel, p[3] & 1 ? ISO13400_DISCOVER : ISO13400_ROUTING, nullptr,
                  p[3] & 2 ? &value : nullptr);
        break;
    }
    case 8:
        com.ioctl(channel, CLEAR_RX_BUFFER, nullptr, nullptr);
        break;
    default: {
        // Sets parameter 1 to the value in bytes 4–7.
        SCONFIG pair = {1, get_u32le(p + 4)};
        SCONFIG_LIST list = {1, &pair};
        com.ioctl(channel, SET_CONFIG, &list, nullptr);
        break;
    }
    }
}

void op_stop(J2534_com &com, const uint8_t *p) {
    switch (p[2] % 4) {
    case 0:
        com.dev_disconnect(pick_channel(p[1]));
        break;
    case 1:
        com.stop_periodic_msg(pick_channel(p[1]), p[3]);
        break;
    case 2:
        com.stop_msg_filter(pick_channel(p[1]), p[3]);
        break;
    default:
        // Arguments come from p[3] and bytes 4–7.
        com.set_programming_voltage(p[3], get_u32le(p + 4));
        break;
    }
}

// The text a host reads after any call: always ended within its 80 bytes.
void check_last_error(J2534_com &com) {
    Guarded<char> text(80, 16);
    com.get_last_error_str(text.get(), 80);
    CHECK(memchr(text.get(), 0, 80));
    text.check();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logs(4);
    if (size < 1) return 0;
    // 1 to 16 operations, cut to as many whole records as the input holds. With size 20 and
    // data[0] = 4, five records need 40 bytes, so 19 / 8 = 2 operations run and 3 bytes remain for
    // answers.
    size_t ops = 1 + data[0] % MAX_OPS;
    if (size - 1 < ops * OP_RECORD) ops = (size - 1) / OP_RECORD;
    const uint8_t *op = data + 1;
    Stream answers = {data + 1 + ops * OP_RECORD, size - 1 - ops * OP_RECORD};

    // The session's destructor disconnects and joins the peer when the run ends.
    Session session(&answers);
    for (size_t i = 0; i < ops; ++i, op += OP_RECORD) {
        J2534_com &com = session.com;
        // Read gets two of the fourteen slots.
        switch (op[0] % 14) {
        case 0:
        case 1:
            op_read(com, op);
            break;
        case 2:
            op_write(com, op);
            break;
        case 3:
            op_connect(com, op);
            break;
        case 4:
            op_qconnect(com, op);
            break;
        case 5:
            op_periodic(com, op);
            break;
        case 6:
            op_filter(com, op);
            break;
        case 7:
            op_version(com, op);
            break;
        case 8:
            op_marks(com, op);
            break;
        case 9:
            op_status(com, op);
            break;
        case 10:
            op_secacc(com, op);
            break;
        case 11:
            op_ioctl(com, op);
            break;
        case 12:
            op_stop(com, op);
            break;
        // The new peer keeps reading the same answer stream from where it stopped.
        default: // a fresh connection under the same link
            session.disconnect();
            session.connect();
            break;
        }
        // Runs after every operation, whatever its result.
        check_last_error(com);
    }
    return 0;
}
