/*
 * Writes a pcap file of raw IPv4 packets and builds the IP, TCP and UDP headers around the bytes
 * the simulator exchanges. Capture::create writes the file header. packet fills in lengths and
 * checksums and appends one record under mu_. A Connection keeps each side's next sequence number:
 * it records a three-way handshake when built, splits data into segments, and records a FIN
 * exchange on close. TapStream wraps an accepted stream so that its reads and writes are recorded
 * as client and server data, and udp records single datagrams.
 */
#include "sim_pcap.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <vector>

namespace vcisim {

namespace {

constexpr uint32_t LINKTYPE_RAW = 101;
constexpr size_t SEGMENT_MAX = 1460;
constexpr uint8_t TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_PSH = 0x08, TCP_ACK = 0x10;

void put16(uint8_t *p, uint16_t v) { // network order
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

// The Internet checksum's running sum over bytes taken as 16-bit words.
uint32_t sum16(uint32_t sum, const uint8_t *p, size_t len) {
    // Example: bytes 01 02 03 add 0x0102 and 0x0300, giving 0x0402; an odd last byte is padded
    // with zero on the right.
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (len & 1) sum += static_cast<uint32_t>(p[len - 1] << 8);
    return sum;
}

uint16_t fold(uint32_t sum) {
    // Carries above 16 bits are added back until none remain, then the sum is complemented. For
    // example, 0x1FFFE folds to 0xFFFF, which gives 0x0000.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Initial sequence numbers that differ per connection, as a peer's would.
uint32_t isn(uint16_t port, int side) {
    // Example: port 2 gives 0x23002000 for side 0 and 0x7A002000 for side 1; the product wraps
    // modulo 2^32 for large ports.
    return 0x1000u * port + (side ? 0x7A000000u : 0x23000000u);
}

// Records what passes through a stream over an accepted socket.
class TapStream : public Stream {
  public:
    TapStream(std::unique_ptr<Stream> s, std::unique_ptr<Capture::Connection> c)
        : s_(std::move(s)), c_(std::move(c)) {}
    Read read(uint8_t *buf, size_t cap, size_t &got, int wait_ms, int cancel) override {
        // Only reads that return bytes are recorded, as client-to-server data.
        Read r = s_->read(buf, cap, got, wait_ms, cancel);
        if (r == Read::BYTES) c_->data(true, buf, got);
        return r;
    }
    bool write_all(const uint8_t *data, size_t len, int timeout_ms, int cancel) override {
        bool ok = s_->write_all(data, len, timeout_ms, cancel);
        // Only a completed write is recorded, as server-to-client data.
        if (ok) c_->data(false, data, len);
        return ok;
    }
    int handle() const override { return s_->handle(); }
    bool buffered() const override { return s_->buffered(); }
    void close() override {
        s_->close();
        // Also records the FIN exchange; Connection::close ignores repeated calls.
        c_->close();
    }
    std::string name() const override { return s_->name(); }

  private:
    std::unique_ptr<Stream> s_;
    std::unique_ptr<Capture::Connection> c_;
};

} // namespace

std::shared_ptr<Capture> Capture::create(const std::string &path) {
    FILE *f = fopen(path.c_str(), "wb");
    // Returns null when the file cannot be opened or the header cannot be written and flushed.
    if (!f) return nullptr;
    // pcap header, little-endian: magic, version 2.4, zone, accuracy, snap length, link type.
    const uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, LINKTYPE_RAW};
    if (fwrite(header, sizeof header, 1, f) != 1 || fflush(f) != 0) {
        fclose(f);
        return nullptr;
    }
    return std::shared_ptr<Capture>(new Capture(f));
}

Capture::~Capture() {
    fclose(f_);
}

void Capture::packet(uint8_t proto, uint32_t src, uint32_t dst, uint8_t *l4, size_t l4_len,
                     size_t sum_at, const uint8_t *data, size_t len) {
    // IPv4 with a five-word header, don't-fragment flag and TTL 64. Length, id and checksum are
    // filled in below.
    uint8_t ip[20] = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, proto};
    const size_t total = sizeof ip + l4_len + len;
    put16(ip + 2, static_cast<uint16_t>(total));
    // The addresses are already in network order, so they are copied as raw bytes.
    memcpy(ip + 12, &src, 4);
    memcpy(ip + 16, &dst, 4);
    // The transport checksum covers a pseudo-header of addresses, protocol and length.
    uint8_t pseudo[12] = {};
    memcpy(pseudo, ip + 12, 8);
    pseudo[9] = proto;
    put16(pseudo + 10, static_cast<uint16_t>(l4_len + len));
    // The checksum field must be zero while the sum is taken over the header.
    put16(l4 + sum_at, 0);
    // Sums pseudo-header, transport header and payload in turn. Chaining works because the 12-byte
    // pseudo-header and the 20- or 8-byte headers have even lengths, so payload words stay
    // aligned.
    put16(l4 + sum_at, fold(sum16(sum16(sum16(0, pseudo, 12), l4, l4_len), data, len)));

    timeval now{};
    gettimeofday(&now, nullptr);
    // The IP id counter and the file writes share mu_, so records from different connections never
    // interleave and ids rise by one per packet.
    std::lock_guard<std::mutex> lk(mu_);
    put16(ip + 4, ip_id_++);
    // The IP checksum is computed after the id, because it covers it.
    put16(ip + 10, fold(sum16(0, ip, sizeof ip)));
    // Seconds, microseconds, captured length and original length; both lengths are the whole
    // packet, since nothing is truncated.
    const uint32_t rec[4] = {static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec),
                             static_cast<uint32_t>(total), static_cast<uint32_t>(total)};
    fwrite(rec, sizeof rec, 1, f_);
    fwrite(ip, sizeof ip, 1, f_);
    fwrite(l4, l4_len, 1, f_);
    if (len) fwrite(data, len, 1, f_);
    fflush(f_);
}

Capture::Connection::Connection(Capture &cap, const sockaddr_in &client, const sockaddr_in &server)
    : cap_(cap) {
    addr_[0] = client.sin_addr.s_addr;
    addr_[1] = server.sin_addr.s_addr;
    port_[0] = ntohs(client.sin_port);
    port_[1] = ntohs(server.sin_port);
    // Both sides' starting numbers come from the client port, so connections from different client
    // ports start apart.
    next_[0] = isn(port_[0], 0);
    next_[1] = isn(port_[0], 1);
    // SYN, SYN-ACK, ACK; each SYN advances its side's sequence number by one.
    segment(true, TCP_SYN, nullptr, 0);
    segment(false, TCP_SYN | TCP_ACK, nullptr, 0);
    segment(true, TCP_ACK, nullptr, 0);
}

void Capture::Connection::segment(bool from_client, uint8_t flags, const uint8_t *bytes,
                                  size_t len) {
    const int me = from_client ? 0 : 1, peer = 1 - me;
    uint8_t tcp[20] = {};
    put16(tcp, port_[me]);
    put16(tcp + 2, port_[peer]);
    put32(tcp + 4, next_[me]);
    // The acknowledgment number is the peer's next sequence number, filled only when ACK is among
    // the flags.
    put32(tcp + 8, (flags & TCP_ACK) ? next_[peer] : 0);
    // Data offset of five words: no options.
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    put16(tcp + 14, 65535);
    cap_.packet(IPPROTO_TCP, addr_[me], addr_[peer], tcp, sizeof tcp, 16, bytes, len);
    // Payload bytes, SYN and FIN each use sequence space; e.g. 100 bytes from the client advance
    // next_[0] by 100.
    next_[me] += static_cast<uint32_t>(len) + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
}

void Capture::Connection::data(bool from_client, const uint8_t *bytes, size_t len) {
    // After close, further data is not recorded.
    if (closed_) return;
    // Splits into 1460-byte segments: 3000 bytes become 1460, 1460 and 80.
    for (size_t at = 0; at < len; at += SEGMENT_MAX)
        segment(from_client, TCP_PSH | TCP_ACK, bytes + at, std::min(SEGMENT_MAX, len - at));
}

void Capture::Connection::close() {
    if (closed_) return;
    closed_ = true;
    // Server FIN first, then the client's FIN and a final server ACK.
    segment(false, TCP_FIN | TCP_ACK, nullptr, 0);
    segment(true, TCP_FIN | TCP_ACK, nullptr, 0);
    segment(false, TCP_ACK, nullptr, 0);
}

std::unique_ptr<Capture::Connection> Capture::connection(int fd) {
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET)
        return nullptr;
    // The socket was accepted, so the peer is the client and the local address is the server.
    return std::unique_ptr<Connection>(new Connection(*this, peer, local));
}

std::unique_ptr<Stream> Capture::tap(std::unique_ptr<Stream> s) {
    // A null stream, or one without an IPv4 socket, is returned unwrapped and goes unrecorded.
    if (!s) return s;
    std::unique_ptr<Connection> c = connection(s->handle());
    if (!c) return s;
    return std::unique_ptr<Stream>(new TapStream(std::move(s), std::move(c)));
}

void Capture::udp(const sockaddr_in &from, const sockaddr_in &to, const uint8_t *data, size_t len) {
    uint8_t hdr[8] = {};
    put16(hdr, ntohs(from.sin_port));
    put16(hdr + 2, ntohs(to.sin_port));
    put16(hdr + 4, static_cast<uint16_t>(sizeof hdr + len));
    // The UDP checksum sits at offset 6 of the 8-byte header.
    packet(IPPROTO_UDP, from.sin_addr.s_addr, to.sin_addr.s_addr, hdr, sizeof hdr, 6, data, len);
}

} // namespace vcisim
