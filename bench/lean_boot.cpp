/*
 * Serves boot-loader packets over UDP and TCP from a cache: each packet's 18-byte header is the
 * key, and only an unseen header is passed to the upstream simulated loader, whose writes are
 * joined into one answer. start binds both ports and runs one thread per transport. stop sets a
 * flag those threads notice within their 100 ms receive time-out, then joins them and closes the
 * sockets.
 */
#include "lean_boot.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bound_socket.h"
#include "sim_boot.h"

namespace {

// The same 18-byte header that boot_packet builds, with the data length at bytes 4..5.
constexpr size_t HEADER = 18;
constexpr size_t DATA_MAX = 1024;

int bound(int type, const char *addr, uint16_t port) {
    int fd = bound_socket(type, addr, port);
    if (fd < 0) return -1;
    // Blocked receives look at the stop flag this often; no cost while packets come.
    timeval tv{0, 100000};
    // On Linux this time-out also bounds accept on the listener, so serve_tcp can check stopping_
    // too.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

} // namespace

bool LeanBoot::start(const char *addr, vcisim::BootLoader &upstream) {
    upstream_ = &upstream;
    udp_ = bound(SOCK_DGRAM, addr, vcisim::BOOT_UDP_PORT);
    listener_ = bound(SOCK_STREAM, addr, vcisim::BOOT_TCP_PORT);
    // Either both sockets are bound or neither is kept, and no thread starts.
    if (udp_ < 0 || listener_ < 0) {
        if (udp_ >= 0) close(udp_);
        if (listener_ >= 0) close(listener_);
        udp_ = listener_ = -1;
        return false;
    }
    stopping_ = false;
    udp_thread_ = std::thread([this] { serve_udp(); });
    tcp_thread_ = std::thread([this] { serve_tcp(); });
    return true;
}

void LeanBoot::stop() {
    // No threads means never started or already stopped, so a second stop does nothing.
    if (!udp_thread_.joinable()) return;
    stopping_ = true;
    udp_thread_.join();
    tcp_thread_.join();
    // The sockets are closed only after both threads have joined, so neither thread reads a closed
    // descriptor.
    close(udp_);
    close(listener_);
    udp_ = listener_ = -1;
}

const std::string &LeanBoot::answer(const uint8_t *packet, size_t len) {
    // The lock is held across the upstream query, so the UDP and TCP threads never both ask about
    // the same header.
    std::lock_guard<std::mutex> lk(mu_);
    // The key includes the CRC at bytes 14..17, which covers the data, so blocks with different
    // data normally get different keys.
    std::string key(reinterpret_cast<const char *>(packet), HEADER);
    auto it = answers_.find(key);
    if (it == answers_.end()) {
        std::string out;
        for (const vcisim::BootWrite &w : upstream_->answer(packet, len))
            out.append(w.bytes.begin(), w.bytes.end());
        it = answers_.emplace(std::move(key), std::move(out)).first;
    }
    return it->second;
}

void LeanBoot::serve_udp() {
    uint8_t in[HEADER + DATA_MAX + 64];
    while (!stopping_) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n =
            recvfrom(udp_, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        // A time-out returns -1 and is skipped here. A datagram whose size is not 18 plus its
        // length field is dropped.
        if (n < static_cast<ssize_t>(HEADER) ||
            static_cast<size_t>(n) != HEADER + (in[4] | in[5] << 8))
            continue;
        const std::string &out = answer(in, static_cast<size_t>(n));
        // An empty answer sends nothing.
        if (!out.empty())
            sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
    }
}

void LeanBoot::serve_tcp() {
    std::vector<uint8_t> in(65536);
    while (!stopping_) {
        // Connections are served one at a time; the next accept waits until this one closes.
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        size_t have = 0;
        while (!stopping_) {
            ssize_t n = recv(fd, in.data() + have, in.size() - have, 0);
            // A closed peer or a real error ends the connection; a time-out loops back to check
            // stopping_.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n < 0) continue;
            have += static_cast<size_t>(n);
            size_t at = 0;
            // Consumes every complete packet in the buffer. For example, 30 bytes holding one
            // empty 18-byte packet leaves 12 bytes, which are moved to the front.
            while (have - at >= HEADER) {
                const uint8_t *p = in.data() + at;
                size_t len = HEADER + (p[4] | p[5] << 8);
                // A length above 18 + 1024 cannot be a packet, so the whole buffer is discarded.
                if (len > HEADER + DATA_MAX) {
                    have = at = 0; // an impossible length: start over
                    break;
                }
                if (have - at < len) break;
                const std::string &out = answer(p, len);
                if (!out.empty()) send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                at += len;
            }
            std::copy(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(have),
                      in.begin());
            have -= at;
        }
        close(fd);
    }
}
