/*
 * Runs the boot loader on one background thread that polls a stop pipe, a UDP socket, an optional
 * TCP listener and at most one accepted connection, and hands each datagram or complete stream
 * packet to answer(). answer() checks length and CRC, records the request, applies the first
 * matching armed fault and builds the reply as a list of timed writes, so a fault can delay,
 * split, duplicate or trickle it. The mutex guards the state, record, faults and stall flag; the
 * capture and answerer are read without it, so they must be set before start(). stop() wakes the
 * thread through the pipe, which also cuts any pause short.
 */
#include "sim_boot.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "sim_frame.h"
#include "sim_pcap.h"

namespace vcisim {

namespace {

// Header layout: type, command and length as 16-bit words, then address, status and CRC as 32-bit
// words (2+2+2+4+4+4 = 18 bytes), all little-endian.
constexpr size_t HEADER = 18;
// A length field above this gets no answer; on a stream it also closes the connection.
constexpr size_t DATA_MAX = 1024;
constexpr size_t CRC_AT = 14;

struct Packet {
    uint16_t type = 0, cmd = 0, len = 0;
    uint32_t address = 0, status = 0, crc = 0;
};

Packet read_packet(const uint8_t *p) {
    return {get_u16le(p),     get_u16le(p + 2),  get_u16le(p + 4),
            get_u32le(p + 6), get_u32le(p + 10), get_u32le(p + CRC_AT)};
}

// The length field comes from data.size(), not h.len. The CRC field is zeroed, the CRC is computed
// over the packet, and then it is patched into bytes 14..17. bad_crc XORs it with a nonzero mask,
// so the stored value never matches.
std::vector<uint8_t> make_packet(const Packet &h, const std::vector<uint8_t> &data, bool bad_crc) {
    std::vector<uint8_t> out;
    put_u16le(out, h.type);
    put_u16le(out, h.cmd);
    put_u16le(out, static_cast<uint16_t>(data.size()));
    put_u32le(out, h.address);
    put_u32le(out, h.status);
    put_u32le(out, 0);
    out.insert(out.end(), data.begin(), data.end());
    uint32_t crc = boot_crc(out.data(), out.size()) ^ (bad_crc ? 0x5A5A5A5Au : 0u);
    for (int i = 0; i < 4; ++i)
        out[CRC_AT + i] = static_cast<uint8_t>(crc >> (8 * i));
    return out;
}

// Returns a non-blocking, close-on-exec socket, or -1 with nothing left open. addr must be a
// numeric IPv4 address for inet_pton. Stream sockets also start listening, with a backlog of 4.
int bind_socket(int type, const std::string &addr, uint16_t port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        (type == SOCK_STREAM && listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The socket is non-blocking, so each round waits up to 2 s for room. A time-out, an error or a
// zero-byte send gives false. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        pollfd w = {fd, POLLOUT, 0};
        if (poll(&w, 1, 2000) <= 0) return false;
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

} // namespace

// ms = 0 returns true at once without looking at the pipe. Otherwise a readable pipe or a poll
// error gives false.
bool boot_pause(int stop_fd, uint32_t ms) {
    if (ms == 0) return true;
    pollfd p = {stop_fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(ms)) == 0;
}

// Expects len >= 14. Joins bytes 0..13 with the data after byte 18. For a bare 18-byte packet,
// only the 14 header bytes before the CRC are covered.
uint32_t boot_crc(const uint8_t *packet, size_t len) {
    std::vector<uint8_t> covered(packet, packet + CRC_AT);
    if (len > HEADER) covered.insert(covered.end(), packet + HEADER, packet + len);
    return crc32(covered.data(), covered.size());
}

// stop_rd/stop_wr are the two ends of the wake-up pipe; udp and listener are the served sockets.
struct BootLoader::Impl {
    std::mutex mu;
    BootState state;
    BootRecord record;
    std::vector<BootFault> faults;
    std::shared_ptr<Capture> capture; // read by the thread, set while it does not run
    Answerer answerer;                // likewise
    bool stalled = false;
    std::thread thread;
    int stop_rd = -1, stop_wr = -1, udp = -1, listener = -1;

    void run(BootLoader &self);
    // Resets each descriptor to -1, so a second call or a failed start() cannot close a number
    // twice.
    void close_fds() {
        for (int *fd : {&stop_rd, &stop_wr, &udp, &listener}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }
};

BootLoader::BootLoader() : impl_(new Impl) {}

BootLoader::~BootLoader() {
    stop();
}

// Refuses while a thread is running. If any socket fails, the pipe is closed too, so start() can
// be retried.
bool BootLoader::start(const std::string &addr, bool tcp) {
    if (impl_->thread.joinable()) return false;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    impl_->stop_rd = pipe_fds[0];
    impl_->stop_wr = pipe_fds[1];
    impl_->udp = bind_socket(SOCK_DGRAM, addr, BOOT_UDP_PORT);
    if (tcp) impl_->listener = bind_socket(SOCK_STREAM, addr, BOOT_TCP_PORT);
    if (impl_->udp < 0 || (tcp && impl_->listener < 0)) {
        impl_->close_fds();
        return false;
    }
    impl_->thread = std::thread([this] { impl_->run(*this); });
    return true;
}

// The byte makes the thread's next poll (or a pause in progress) see the pipe readable; the
// descriptors are closed only after join().
void BootLoader::stop() {
    if (!impl_->thread.joinable()) return;
    char one = 1;
    (void)!write(impl_->stop_wr, &one, 1);
    impl_->thread.join();
    impl_->close_fds();
}

// poll skips negative descriptors, so without TCP, or before a connection, those entries are
// ignored. The 500 ms time-out only bounds each wait.
void BootLoader::Impl::run(BootLoader &self) {
    int conn = -1;
    std::unique_ptr<StreamLink> link;
    std::unique_ptr<Capture::Connection> conn_cap;
    sockaddr_in udp_local{};
    socklen_t udp_local_len = sizeof udp_local;
    // The socket's local address is needed only to label captured datagrams.
    getsockname(udp, reinterpret_cast<sockaddr *>(&udp_local), &udp_local_len);
    uint8_t buf[4096];
    for (;;) {
        pollfd p[4] = {
            {stop_rd, POLLIN, 0}, {udp, POLLIN, 0}, {listener, POLLIN, 0}, {conn, POLLIN, 0}};
        // Any poll error other than EINTR ends the thread.
        if (poll(p, 4, 500) < 0 && errno != EINTR) break;
        // Any event on the pipe ends the loop, including a hang-up.
        if (p[0].revents) break;
        if (p[1].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            ssize_t n =
                recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            std::vector<BootWrite> out;
            if (n > 0) {
                if (capture) capture->udp(from, udp_local, buf, static_cast<size_t>(n));
                out = self.answer(buf, static_cast<size_t>(n));
            }
            // Each write is its own datagram to the sender. A pause cut short by stop drops the
            // remaining writes, and the next poll exits.
            for (const BootWrite &w : out) {
                if (!boot_pause(stop_rd, w.delay_ms)) break;
                // Only datagrams sent in full are captured.
                if (sendto(udp, w.bytes.data(), w.bytes.size(), 0,
                           reinterpret_cast<sockaddr *>(&from),
                           from_len) == static_cast<ssize_t>(w.bytes.size()) &&
                    capture)
                    capture->udp(udp_local, from, w.bytes.data(), w.bytes.size());
            }
        }
        if (p[2].revents & POLLIN) {
            // A new connection replaces the old one. The fresh StreamLink discards any partial
            // packet left from the previous stream.
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                conn_cap.reset();
                if (conn >= 0) close(conn);
                conn = fd;
                if (capture) conn_cap = capture->connection(conn);
                int one = 1;
                setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                link.reset(new StreamLink(self));
            }
        }
        // Hang-ups and errors are also read, so that recv reports end-of-stream or the error.
        if (conn >= 0 && (p[3].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = recv(conn, buf, sizeof buf, 0);
            // End-of-stream or a real error closes the connection; EAGAIN and EINTR keep it open.
            bool drop = n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR));
            if (n > 0) {
                if (conn_cap) conn_cap->data(true, buf, static_cast<size_t>(n));
                // Answers to packets before an impossible length are still written before the
                // connection is dropped.
                for (const BootWrite &w : link->feed(buf, static_cast<size_t>(n), drop)) {
                    if (!boot_pause(stop_rd, w.delay_ms) ||
                        !write_all(conn, w.bytes.data(), w.bytes.size())) {
                        drop = true;
                        break;
                    }
                    if (conn_cap) conn_cap->data(false, w.bytes.data(), w.bytes.size());
                }
            }
            if (drop) {
                conn_cap.reset();
                close(conn);
                conn = -1;
            }
        }
    }
    // Only the connection is closed here; the other descriptors wait for stop().
    if (conn >= 0) close(conn);
}

// Buffers bytes until the header's length field says a packet is complete, then answers exactly
// that slice. Example: 10 bytes then 20 bytes with length 4: the first call answers nothing, the
// second answers 22 bytes and keeps 8.
std::vector<BootWrite> BootLoader::StreamLink::feed(const uint8_t *data, size_t len, bool &drop) {
    std::vector<BootWrite> answers;
    pending_.insert(pending_.end(), data, data + len);
    while (pending_.size() >= HEADER) {
        size_t data_len = get_u16le(pending_.data() + 4);
        if (data_len > DATA_MAX) {
            drop = true;
            break;
        }
        if (pending_.size() < HEADER + data_len) break;
        std::vector<BootWrite> out = loader_.answer(pending_.data(), HEADER + data_len);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(HEADER + data_len));
        answers.insert(answers.end(), out.begin(), out.end());
    }
    return answers;
}

void BootLoader::set_answerer(Answerer answerer) {
    impl_->answerer = std::move(answerer);
}

// An answerer replaces everything below: no length or CRC check, no record, no faults.
std::vector<BootWrite> BootLoader::answer(const uint8_t *packet, size_t len) {
    if (impl_->answerer) return impl_->answerer(packet, len);
    if (len < HEADER) return {};
    Packet req = read_packet(packet);
    // A wrong length is neither recorded nor counted as a CRC error.
    if (len != HEADER + req.len || req.len > DATA_MAX) return {};
    BootFault fault;
    Packet ans = req;
    std::vector<uint8_t> data;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        BootRecord &rec = impl_->record;
        if (boot_crc(packet, len) != req.crc) {
            ++rec.crc_errors;
            return {};
        }
        // Recorded before the faults are looked at, so swallowed and stalled requests still appear
        // in commands.
        rec.commands.push_back(req.cmd);
        // Faults are tried in arming order; a cmd or address of 0 matches anything. count is
        // decremented and the fault erased at zero; a count of 0 or below never runs out.
        for (auto it = impl_->faults.begin(); it != impl_->faults.end(); ++it) {
            if (it->cmd != 0 && it->cmd != req.cmd) continue;
            if (it->address != 0 && it->address != req.address) continue;
            fault = *it;
            if (it->count > 0 && --it->count == 0) impl_->faults.erase(it);
            break;
        }
        // Once stalled, every later request gets no answer, yet each is still matched against the
        // faults.
        if (fault.kind == BootFault::STALL) impl_->stalled = true;
        if (impl_->stalled || fault.kind == BootFault::DROP_ANSWER) return {};
        // Every answer carries the configured boot type and zero status; only command 2 echoes the
        // address. Unknown commands get status 1.
        ans.type = impl_->state.type;
        ans.status = 0;
        ans.address = 0;
        switch (req.cmd) {
        case 1:
            ++rec.start_programs;
            break;
        case 2:
            ans.address = req.address;
            // A later write to the same address replaces the whole block.
            rec.flash[req.address].assign(packet + HEADER, packet + len);
            break;
        case 3:
            put_u32le(data, impl_->state.version);
            break;
        case 5:
            put_u32le(data, impl_->state.serial);
            break;
        case 9:
            ++rec.start_apps;
            break;
        default:
            ans.status = 1;
        }
    }
    // Applied to the built answer after the lock is released. Example: STATUS 13 on a request at
    // 0x8000 with the default step gives address 0x8400.
    switch (fault.kind) {
    case BootFault::OTHER_TYPE:
        ans.type = static_cast<uint16_t>(ans.type ^ 0x00F0);
        break;
    case BootFault::STATUS:
        ans.status = fault.status;
        if (fault.status == 13) ans.address = req.address + fault.address_step;
        break;
    case BootFault::OTHER_COMMAND:
        ans.cmd = static_cast<uint16_t>(fault.status);
        break;
    case BootFault::OTHER_ADDRESS:
        ans.address = req.address + fault.address_step;
        break;
    default:
        break;
    }
    std::vector<uint8_t> out = make_packet(ans, data, fault.kind == BootFault::BAD_CRC);
    switch (fault.kind) {
    case BootFault::DELAY:
        return {{out, fault.delay_ms}};
    case BootFault::DUPLICATE:
        return {{out, 0}, {out, 0}};
    // The split lands at byte 9, inside the 18-byte header.
    case BootFault::SPLIT_HEADER:
        return {{{out.begin(), out.begin() + 9}, 0},
                {{out.begin() + 9, out.end()}, fault.delay_ms}};
    case BootFault::TRICKLE: {
        std::vector<BootWrite> bytes;
        for (uint8_t b : out)
            bytes.push_back({{b}, fault.delay_ms});
        return bytes;
    }
    default:
        return {{out, 0}};
    }
}

// Ignored while the thread runs, since the thread reads the pointer without the lock.
void BootLoader::set_capture(std::shared_ptr<Capture> capture) {
    if (!impl_->thread.joinable()) impl_->capture = std::move(capture);
}

// Appended, so a fault armed earlier for the same request takes precedence.
void BootLoader::arm(const BootFault &fault) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.push_back(fault);
}

// Also ends a stall.
void BootLoader::clear_faults() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.clear();
    impl_->stalled = false;
}

BootState BootLoader::state() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->state;
}

void BootLoader::set_state(const BootState &s) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->state = s;
}

BootRecord BootLoader::record() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->record;
}

// Byte-wise overlay, in ascending block order. 64-bit arithmetic keeps address + i from wrapping
// near 4 GiB. Example: a 16-byte block at 0x8010 read as flash(0x801C, 4) yields its bytes 12..15.
std::vector<uint8_t> BootLoader::flash(uint32_t address, size_t size) {
    std::vector<uint8_t> out(size, 0xFF);
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto &block : impl_->record.flash) {
        for (size_t i = 0; i < block.second.size(); ++i) {
            uint64_t at = uint64_t(block.first) + i;
            if (at >= address && at < uint64_t(address) + size) out[at - address] = block.second[i];
        }
    }
    return out;
}

} // namespace vcisim
