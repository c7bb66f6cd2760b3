/*
 * Serves the VCI frame protocol over TCP from a cache of answer frames. run() accepts connections
 * on its own thread and starts one serve() thread for each; serve() cuts the byte stream into
 * frames and passes each to answer(). answer() builds a frame once per distinct command and
 * payload, asking the upstream VCI over a single raw_client for any it has not seen. The cache,
 * the upstream client, the shared key buffer and the list of open sockets all sit under mu_, so
 * answer() calls from different connections run one at a time. stop() ends the accept thread
 * before the connection threads.
 */
#include "lean_peer.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bound_socket.h"

namespace {

// Sent once on each new connection before any frame; the sizeof minus one leaves out the
// terminating NUL.
const char GREETING[] = "VKSIM\r\n";

} // namespace

bool LeanPeer::start(const char *addr, uint16_t port, const char *upstream_addr) {
    upstream_addr_ = upstream_addr;
    port_ = port;
    listen_fd_ = bound_socket(SOCK_STREAM, addr, port);
    if (listen_fd_ < 0) return false;
    // The thread starts only after the bind succeeds; on failure thread_ stays unjoinable, so
    // stop() returns at once.
    thread_ = std::thread([this] { run(); });
    return true;
}

void LeanPeer::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    // shutdown, not close, so the descriptor stays valid while accept fails and run() sees
    // stopping_.
    shutdown(listen_fd_, SHUT_RDWR); // ends a blocked accept
    thread_.join();
    {
        // Connection threads close their socket under this same lock, so a descriptor shut here
        // has not already been closed and reused.
        std::lock_guard<std::mutex> lk(mu_);
        for (int c : conns_)
            shutdown(c, SHUT_RDWR); // ends a blocked receive
    }
    // Walking servers_ is safe only now that run(), its other user, has been joined.
    for (Server &s : servers_)
        s.thread.join();
    servers_.clear();
    close(listen_fd_);
    listen_fd_ = -1;
    // The upstream client goes last, after every thread that could reach it through answer() has
    // been joined.
    if (upstream_open_) raw_close(&upstream_);
}

void LeanPeer::run() {
    while (!stopping_) {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) {
            if (stopping_) break;
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Only threads whose done flag is set are joined, so this never blocks on a live
        // connection.
        for (auto it = servers_.begin(); it != servers_.end();) { // the ended ones
            if (!it->done->load()) {
                ++it;
                continue;
            }
            it->thread.join();
            it = servers_.erase(it);
        }
        std::lock_guard<std::mutex> lk(mu_);
        conns_.push_back(fd);
        // The flag lives outside servers_, so the thread keeps a valid handle when the vector
        // reallocates or erases its entry.
        auto done = std::make_shared<std::atomic<bool>>(false);
        servers_.push_back({std::thread([this, fd, done] {
                                serve(fd);
                                {
                                    std::lock_guard<std::mutex> lk2(mu_);
                                    for (auto c = conns_.begin(); c != conns_.end(); ++c)
                                        if (*c == fd) {
                                            conns_.erase(c);
                                            break;
                                        }
                                    // Closed under mu_ so stop() never shuts a descriptor that is
                                    // already closed.
                                    close(fd);
                                }
                                done->store(true);
                            }),
                            done});
    }
}

void LeanPeer::answer(uint8_t cmd, uint8_t seq, const uint8_t *payload, size_t len,
                      std::string &out) {
    std::lock_guard<std::mutex> lk(mu_);
    // The sequence bits are left out of the key, so a repeated request hits the same entry
    // whatever its sequence number.
    key_.assign(1, static_cast<char>(cmd));
    key_.append(reinterpret_cast<const char *>(payload), len);
    auto it = answers_.find(key_);
    if (it == answers_.end()) {
        long got = -1;
        if (cmd == 0x54 || cmd == 0x55) { // the session's open and close: answered here
            got = 2;
            upstream_.in[0] = upstream_.in[1] = 0;
        } else {
            // The upstream link opens on the first unknown request, with a session open (0x54)
            // first; if either step fails, the next unknown request tries again.
            if (!upstream_open_ && raw_connect(&upstream_, upstream_addr_.c_str(), port_) == 0 &&
                raw_exchange(&upstream_, 0x54, nullptr, 0) >= 0)
                upstream_open_ = true;
            if (upstream_open_) got = raw_exchange(&upstream_, cmd, payload, len);
        }
        if (got < 0) { // no upstream: status ERR_FAILED
            got = 2;
            upstream_.in[0] = 7;
            upstream_.in[1] = 0;
        }
        size_t n = static_cast<size_t>(got);
        // Layout: 0x55, command, length low byte, length high 5 bits, payload, one zero byte. For
        // n = 2 the frame is 7 bytes: 55 cmd 02 00 p0 p1 00.
        std::string frame(n + 5, '\0');
        frame[0] = 0x55;
        frame[1] = static_cast<char>(cmd);
        frame[2] = static_cast<char>(n & 0xFF);
        frame[3] = static_cast<char>((n >> 8) & 0x1F);
        memcpy(&frame[4], upstream_.in, n);
        it = answers_.emplace(key_, std::move(frame)).first;
    }
    out = it->second;
    // Sets the top 3 bits of byte 3 to seq; with seq 3 and a length high part of 0, byte 3 becomes
    // 0x60.
    out[3] = static_cast<char>((static_cast<uint8_t>(out[3]) & 0x1F) | (seq << 5));
}

void LeanPeer::serve(int fd) {
    if (send(fd, GREETING, sizeof GREETING - 1, MSG_NOSIGNAL) < 0) return;
    std::vector<uint8_t> in(65536);
    std::string out;
    size_t have = 0;
    for (;;) {
        ssize_t n = recv(fd, in.data() + have, in.size() - have, 0);
        if (n <= 0) return;
        have += static_cast<size_t>(n);
        size_t at = 0;
        // Five bytes is the smallest whole frame: a 4-byte header and the trailing byte.
        while (have - at >= 5) {
            const uint8_t *f = in.data() + at;
            if (f[0] != 0x55) { // not a frame start: skip a byte
                ++at;
                continue;
            }
            size_t len = f[2] | (static_cast<size_t>(f[3] & 0x1F) << 8);
            if (have - at < len + 5) break;
            // The answer carries the request's sequence number plus one.
            answer(f[1], static_cast<uint8_t>(((f[3] >> 5) + 1) & 7), f + 4, len, out);
            if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
                return;
            // Steps past the payload and the trailing byte, whose value is not checked.
            at += len + 5;
        }
        // Keeps the unparsed tail at the buffer start so the next recv appends to it; the largest
        // frame, 8191 + 5 bytes, fits the 65536-byte buffer.
        memmove(in.data(), in.data() + at, have - at);
        have -= at;
    }
}
