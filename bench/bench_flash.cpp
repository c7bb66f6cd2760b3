/*
 * Times a full flash of a 0x70000-byte image through the library's BootWriteFlash against a raw
 * client that replays prebuilt packets, over UDP, TCP, or TLS to a relay. measure_flash starts the
 * peer (a simulated boot loader, the relay simulator in front of it, or a lean loader answering
 * from a cache) and prebuilds every frame and packet. It then alternates library and raw rounds,
 * recording wall time and the calling thread's system calls per packet. raw_flash opens a Pipe for
 * the path, sends the relay frames and then each boot packet, and waits for each answer through
 * await.
 */
#include "bench_flash.h"
#include "lean_boot.h"
#include "syscall_count.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include <j2534vk/j2534vk.h>

#include "sim_boot.h"
#include "sim_frame.h"
#include "vci_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The same serial goes into the select frame, the loader's state and the PassThruOpen name, so all
// three agree.
constexpr uint32_t RELAY_SN = 345;
constexpr uint8_t RELAY_TYPE = 4;

// Only differences are used, so the steady clock's arbitrary epoch does not matter and wall-clock
// changes cannot skew a round.
double now_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Taken by value, so the caller's order is kept. The vector must not be empty. With an even count
// it takes the upper middle value, e.g. {1,2,3,4} gives index 2, that is 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// exit does not unwind the stack, so destructors of running simulators and pipes are skipped.
[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "raw boot client: %s\n", what);
    exit(1);
}

// Bytes to and from the peer: a UDP or TCP socket, or TLS over TCP.
class Pipe {
  public:
    virtual ~Pipe() = default;
    virtual void send(const uint8_t *p, size_t n) = 0;
    // At least one byte (a whole datagram on UDP).
    virtual size_t recv(uint8_t *p, size_t room) = 0;
};

// For UDP, connect fixes the peer, so plain send and recv work on the descriptor. TCP_NODELAY
// makes each small packet leave at once instead of being held for coalescing, which would inflate
// every round trip.
int connected_socket(const std::string &addr, int type, uint16_t port) {
    int fd = socket(AF_INET, type, 0);
    int one = 1;
    if (type == SOCK_STREAM) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) fail("cannot connect");
    return fd;
}

class SocketPipe : public Pipe {
  public:
    explicit SocketPipe(int fd) : fd_(fd) {}
    ~SocketPipe() override { close(fd_); }
    void send(const uint8_t *p, size_t n) override {
        // A partial send counts as failure; it is not retried.
        if (::send(fd_, p, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) fail("send failed");
    }
    size_t recv(uint8_t *p, size_t room) override {
        ssize_t n = ::recv(fd_, p, room, 0);
        // Both an orderly close (0) and an error end the process; on UDP one call yields one
        // datagram.
        if (n <= 0) fail("receive failed");
        return static_cast<size_t>(n);
    }

  private:
    int fd_;
};

// TLS to the relay, verified against the test CA as the library does.
class TlsPipe : public Pipe {
  public:
    explicit TlsPipe(const std::string &addr) {
        mbedtls_ssl_init(&ssl_);
        mbedtls_ssl_config_init(&conf_);
        mbedtls_x509_crt_init(&ca_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_entropy_init(&entropy_);
        // The TLS handshake in mbedTLS 3 uses PSA crypto, which must be initialised before it.
        psa_crypto_init();
        fd_ = connected_socket(addr, SOCK_STREAM, vcisim::RELAY_TLS_PORT);
        // Seeding, CA loading and config defaults must all precede mbedtls_ssl_setup, which binds
        // conf_ into ssl_, so conf_ must outlive ssl_.
        if (mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) != 0 ||
            mbedtls_x509_crt_parse_file(&ca_, BENCH_CA_PATH) != 0 ||
            mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) != 0)
            fail("TLS set-up");
        mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&conf_, &ca_, nullptr);
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
        // A null hostname leaves the certificate chain verified against the CA but checks no
        // server name.
        if (mbedtls_ssl_setup(&ssl_, &conf_) != 0 || mbedtls_ssl_set_hostname(&ssl_, nullptr) != 0)
            fail("TLS set-up");
        // The callbacks get &fd_, so fd_ must stay put for ssl_'s whole life.
        mbedtls_ssl_set_bio(&ssl_, &fd_, io_send, io_recv, nullptr);
        int rc;
        // The socket blocks, but WANT_READ and WANT_WRITE are still retried; any other code ends
        // the process.
        while ((rc = mbedtls_ssl_handshake(&ssl_)) != 0)
            if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE)
                fail("TLS handshake");
    }
    ~TlsPipe() override {
        // close_notify is written through fd_, so it must come before close.
        mbedtls_ssl_close_notify(&ssl_);
        close(fd_);
        mbedtls_ssl_free(&ssl_);
        mbedtls_ssl_config_free(&conf_);
        mbedtls_x509_crt_free(&ca_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }
    void send(const uint8_t *p, size_t n) override {
        // mbedtls_ssl_write may accept fewer bytes than asked, so the loop advances by what was
        // taken.
        while (n > 0) {
            int rc = mbedtls_ssl_write(&ssl_, p, n);
            if (rc <= 0) fail("TLS write");
            p += rc;
            n -= static_cast<size_t>(rc);
        }
    }
    size_t recv(uint8_t *p, size_t room) override {
        for (;;) {
            int rc = mbedtls_ssl_read(&ssl_, p, room);
            if (rc > 0) return static_cast<size_t>(rc);
            // A TLS 1.3 session ticket arriving after the handshake surfaces as this code instead
            // of data, so the read is repeated.
            if (rc != MBEDTLS_ERR_SSL_WANT_READ &&
                rc != MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
                fail("TLS read");
        }
    }

  private:
    static int io_send(void *ctx, const unsigned char *p, size_t n) {
        ssize_t k = ::send(*static_cast<int *>(ctx), p, n, MSG_NOSIGNAL);
        return k < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(k);
    }
    // An orderly close (0) is mapped to a receive failure, so the handshake or read ends instead
    // of looping.
    static int io_recv(void *ctx, unsigned char *p, size_t n) {
        ssize_t k = ::recv(*static_cast<int *>(ctx), p, n, 0);
        return k <= 0 ? MBEDTLS_ERR_NET_RECV_FAILED : static_cast<int>(k);
    }

    int fd_ = -1;
    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config conf_;
    mbedtls_x509_crt ca_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_entropy_context entropy_;
};

Bytes boot_packet(uint16_t type, uint16_t cmd, uint32_t address, const uint8_t *data,
                  uint16_t len) {
    Bytes p;
    vcisim::put_u16le(p, type);
    vcisim::put_u16le(p, cmd);
    vcisim::put_u16le(p, len);
    vcisim::put_u32le(p, address);
    vcisim::put_u32le(p, 0);
    vcisim::put_u32le(p, 0);
    p.insert(p.end(), data, data + len);
    uint32_t crc = vcisim::boot_crc(p.data(), p.size());
    for (int i = 0; i < 4; ++i)
        p[14 + i] = static_cast<uint8_t>(crc >> (8 * i));
    return p;
}

// Everything the raw client sends, built before any timing.
struct Prebuilt {
    std::vector<Bytes> frames;  // relay: the open command and the select
    std::vector<Bytes> packets; // (serial number,) about, start, the blocks, start-application
};

// The image size must be a multiple of 1024, because each block copies 1024 bytes from image + at.
// For 0x70000 that is 448 blocks, addressed 0x8000 up to 0x77C00.
Prebuilt prebuild(FlashPath path, uint16_t type, const Bytes &image) {
    Prebuilt out;
    if (path == FlashPath::RELAY) {
        out.frames.push_back(vcisim::encode_frame(0x54, 0, {}));
        Bytes select = {2, 4, 'u', 's', 'e', 'r', '4', '7', '2', '9', '1', '5', RELAY_TYPE};
        vcisim::put_u32le(select, RELAY_SN);
        out.frames.push_back(vcisim::encode_frame(0x7E, 1, select));
        // Command 5 is sent only on the relay path, ahead of the others.
        out.packets.push_back(boot_packet(type, 5, 0, nullptr, 0));
    }
    out.packets.push_back(boot_packet(type, 3, 0, nullptr, 0));
    out.packets.push_back(boot_packet(type, 1, 0, nullptr, 0));
    for (size_t at = 0; at < image.size(); at += 1024)
        out.packets.push_back(
            boot_packet(type, 2, static_cast<uint32_t>(0x8000 + at), image.data() + at, 1024));
    out.packets.push_back(boot_packet(type, 9, 0, nullptr, 0));
    return out;
}

// Reads until one whole boot answer (or frame, with `frame`) is in: stream bytes gathered.
void await(Pipe &pipe, bool datagram, bool frame) {
    // The buffer is local, so bytes read past one answer are dropped on return; this needs exactly
    // one answer per request.
    uint8_t in[8192];
    size_t have = 0;
    for (;;) {
        // Bytes gather across calls because a stream may split an answer. A boot answer is
        // complete at 18 plus the little-endian length in bytes 4..5, e.g. length 4 gives 22
        // bytes.
        have += pipe.recv(in + have, sizeof in - have);
        if (datagram) return;
        if (frame) {
            // A frame starts at byte 0x55; a buffer with no marker is discarded whole.
            const uint8_t *m = static_cast<const uint8_t *>(memchr(in, 0x55, have));
            if (!m) {
                have = 0;
                continue;
            }
            size_t at = static_cast<size_t>(m - in);
            // A frame's length is byte 2 plus the low 5 bits of byte 3, shifted up by 8, and the
            // whole frame is 5 bytes longer. For example, 0x10 and 0x00 give 21 bytes from the
            // marker.
            if (have - at >= 4 && have - at >= 5u + (m[2] | (m[3] & 0x1F) << 8)) return;
        } else if (have >= 18 && have >= 18u + (in[4] | in[5] << 8)) {
            return;
        }
    }
}

void raw_flash(const std::string &addr, FlashPath path, const Prebuilt &pre) {
    std::unique_ptr<Pipe> pipe;
    if (path == FlashPath::RELAY)
        pipe.reset(new TlsPipe(addr));
    else if (path == FlashPath::UDP)
        pipe.reset(new SocketPipe(connected_socket(addr, SOCK_DGRAM, vcisim::BOOT_UDP_PORT)));
    else
        pipe.reset(new SocketPipe(connected_socket(addr, SOCK_STREAM, vcisim::BOOT_TCP_PORT)));
    for (const Bytes &f : pre.frames) {
        pipe->send(f.data(), f.size());
        await(*pipe, false, true);
    }
    bool udp = path == FlashPath::UDP;
    for (size_t i = 0; i < pre.packets.size(); ++i) {
        pipe->send(pre.packets[i].data(), pre.packets[i].size());
        // On UDP the last packet, start-application, is sent without waiting for an answer.
        if (!(udp && i + 1 == pre.packets.size())) await(*pipe, udp, false);
    }
}

} // namespace

const char *flash_path_name(FlashPath path) {
    return path == FlashPath::UDP ? "UDP" : path == FlashPath::TCP ? "TCP" : "relay";
}

FlashFigures
measure_flash(const std::string &addr, FlashPath path, bool lean, int rounds,
              const std::function<void(const char *, const std::string &)> &configure) {
    // The same type value goes into the loader's state and every prebuilt packet.
    uint16_t type = path == FlashPath::UDP ? 0xFF01 : 0xFF04;
    vcisim::BootLoader loader;
    vcisim::BootState st;
    st.type = type;
    st.serial = RELAY_SN;
    loader.set_state(st);
    vcisim::Simulator relay;
    LeanBoot lean_boot;
    // Writes the device as "VK1" for UDP and "S1" for TCP and the relay.
    configure(path == FlashPath::UDP ? "VK1" : "S1", addr);
    if (lean) {
        // The simulated loader is not served: the lean one asks it once per packet it has
        // not seen.
        if (path == FlashPath::RELAY) fail("no lean relay");
        if (!lean_boot.start(addr.c_str(), loader)) fail("lean boot loader cannot listen");
    } else if (path == FlashPath::RELAY) {
        relay.set_boot_loader(&loader);
        vcisim::Fault in_boot;
        in_boot.kind = vcisim::Fault::STATUS;
        in_boot.status = 0x22;
        // The fault armed on command 0x7E makes the relay answer the select with status 0x22.
        relay.arm(0x7E, in_boot);
        if (!relay.start_relay(addr)) fail("relay cannot listen");
        // An open that finds the VCI in its boot loader latches the relay for the flash.
        std::string name = "vk0;h:" + addr + ";u:user;s:" + std::to_string(RELAY_SN) + ";t:4";
        uint32_t id = 0;
        PassThruOpen(&name[0], &id);
    } else if (!loader.start(addr)) {
        fail("boot loader cannot listen");
    }
    Bytes image(0x70000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 29 + (i >> 10));
    Prebuilt pre = prebuild(path, type, image);
    std::vector<double> lib, raw, lib_calls, raw_calls;
    SyscallCount count;
    // about, start programming, the blocks, start application
    const double packets = static_cast<double>(image.size() / 1024 + 3);
    // The two take turns at going first (ABAB), so that the machine's drift hits both alike.
    // Against the lean loader a warm round of each side (round -1) teaches it its answers.
    for (int i = lean ? -1 : 0; i < rounds; ++i) {
        for (int turn = 0; turn < 2; ++turn) {
            uint64_t c0 = count.now();
            double t0 = now_ms();
            // Even rounds run the library first and odd rounds the raw client. In C++, -1 % 2 is
            // -1, so the warm round -1 runs raw first.
            if ((turn == 0) == (i % 2 == 0)) {
                int32_t r =
                    BootWriteFlash(reinterpret_cast<char *>(image.data()), nullptr, nullptr);
                if (r != 0) {
                    fprintf(stderr, "BootWriteFlash failed: %d\n", r);
                    exit(1);
                }
                // Warm rounds are timed but not recorded.
                if (i < 0) continue;
                lib.push_back(now_ms() - t0);
                // Divided by the packet count, e.g. 448 blocks + 3 = 451.
                lib_calls.push_back(static_cast<double>(count.now() - c0 - 1) / packets);
            } else {
                raw_flash(addr, path, pre);
                if (i < 0) continue;
                raw.push_back(now_ms() - t0);
                raw_calls.push_back(static_cast<double>(count.now() - c0 - 1) / packets);
            }
        }
    }
    // LeanBoot::stop returns at once when it was never started.
    lean_boot.stop();
    relay.stop();
    loader.stop();
    // rounds must be at least 1, or median is called on an empty vector.
    return {median(lib), median(raw), median(lib_calls), median(raw_calls)};
}
