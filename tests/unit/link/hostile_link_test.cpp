// Misbehaving peers on every transport: a peer that trickles, stops reading, vanishes
// mid-frame or answers garbage costs a call its time-out (plus 1 s) at most, and no CPU while
// the call waits; a peer that has gone is a lost device at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/link_kinds.h"
#include "hostile_peer.h"
#include "link/transport/tcp.h"
#include "link_fixture.h"
#include "platform/serial.h"
#include "serial_port.h"

using testsupport::HostilePeer;
using Clock = std::chrono::steady_clock;

namespace {

long thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Wall and CPU time of one call.
struct Timed {
    long wall_ms;
    long cpu_ms;
};

template <class F> Timed timed(F &&call) {
    long cpu0 = thread_cpu_ms();
    auto t0 = Clock::now();
    call();
    return {ms_since(t0), thread_cpu_ms() - cpu0};
}

// Gives the library's socket to addr a small send buffer, so that a peer that stops reading
// blocks its writes after a few frames rather than megabytes: true when found.
bool shrink_send_buffer(const std::string &addr) {
    in_addr want{};
    inet_pton(AF_INET, addr.c_str(), &want);
    bool found = false;
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET || peer.sin_addr.s_addr != want.s_addr)
            continue;
        int small = 4096;
        found |= setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
    }
    return found;
}

constexpr uint32_t CALL_MS = 1000;
constexpr long MARGIN_MS = 1000;

} // namespace

class HostileLink : public ::testing::TestWithParam<Link> {
  protected:
    void SetUp() override {
        log_folder = testsupport::config_home() + "/hostilelogs";
        testsupport::make_dir(log_folder);
        ASSERT_NE(log_dev_open(0, log_folder.c_str()), nullptr);
        log_dev_path(0, log_path, sizeof log_path);
    }

    void TearDown() override {
        com.reset();
        peer.reset();
        sim.stop();
        log_dev_close(0);
    }

    // A fresh simulated VCI behind a fresh hostile peer, and a link opened through the peer
    // while the peer is in `mode`: the open's status.
    int32_t open_through_peer(HostilePeer::Mode mode = HostilePeer::PASS) {
        com.reset();
        peer.reset();
        sim.stop();
        peer = std::make_unique<HostilePeer>();
        peer->set(mode);
        com = std::make_unique<J2534_com>();
        std::string vci = testsupport::unique_loopback();
        front = testsupport::unique_loopback();
        if (GetParam() == Link::SERIAL) {
            int sv[2];
            std::string port;
            int master = testsupport::open_pty(&port);
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            EXPECT_TRUE(sim.serve_fd(sv[1], "hostile pty"));
            peer->pump(master, sv[0]);
            return com->dev_open(DEV_TYPE_SERIAL, port.c_str(), 0);
        }
        if (GetParam() == Link::TLS) {
            EXPECT_TRUE(sim.start_relay(vci));
            EXPECT_TRUE(peer->listen(front, vcisim::RELAY_TLS_PORT, vci));
            return open_tls_link(*com, front.c_str(), vcisim::RELAY_TLS_PORT, 0);
        }
        EXPECT_TRUE(sim.start(vci));
        EXPECT_TRUE(peer->listen(front, vcisim::VCI_TCP_PORT, vci));
        return com->dev_open(DEV_TYPE_LAN, front.c_str(), 0);
    }

    int32_t version(uint32_t wait_ms = CALL_MS) {
        uint8_t resp[80];
        uint32_t len = sizeof resp, elapsed = 0;
        return com->send_command(0x49, nullptr, 0, resp, &len, wait_ms, &elapsed);
    }

    std::string last_error() {
        char text[LAST_ERROR_SIZE];
        com->copy_last_error(text, sizeof text);
        return text;
    }

    // A lost device: the next call fails at once without sending.
    void expect_lost() {
        Timed t = timed([&] { EXPECT_EQ(version(), ERR_DEVICE_NOT_CONNECTED); });
        EXPECT_LT(t.wall_ms, 100);
    }

    // Waiting must not burn the CPU: at most a tenth of the wall time, beyond a small base.
    static void expect_idle_wait(const Timed &t) {
        EXPECT_LE(t.cpu_ms, 50 + t.wall_ms / 10) << t.cpu_ms << " ms of CPU in " << t.wall_ms;
    }

    void report(const char *row, const Timed &t, long bound_ms) {
        printf("hostile %-6s %-22s worst %5ld ms of %5ld ms allowed, cpu %ld ms\n",
               link_text(GetParam()), row, t.wall_ms, bound_ms, t.cpu_ms);
        EXPECT_LE(t.wall_ms, bound_ms) << row;
        expect_idle_wait(t);
    }

    vcisim::Simulator sim;
    std::unique_ptr<HostilePeer> peer;
    std::unique_ptr<J2534_com> com;
    std::string front; // the peer's address on TCP and TLS
    std::string log_folder;
    char log_path[1100] = "";
};

// An answer trickled one byte every 300 ms: the call ends at its time-out, the link stays.
TEST_P(HostileLink, TrickledAnswerEndsAtTheTimeOut) {
    ASSERT_EQ(open_through_peer(), STATUS_NOERROR);
    peer->set(HostilePeer::TRICKLE);
    Timed t = timed([&] { EXPECT_EQ(version(), ERR_DEVICE_NOT_CONNECTED); });
    EXPECT_EQ(last_error(), testsupport::timed_out_text());
    EXPECT_GE(t.wall_ms, static_cast<long>(CALL_MS) - 20);
    report("trickled answer", t, CALL_MS + MARGIN_MS);
}

// The open itself trickled: over TLS the handshake is bounded as a whole (5 s); over TCP the
// drain and the open command (1 s each), over a serial port three open commands of 2 s.
TEST_P(HostileLink, TrickledOpenEndsAtItsBound) {
    long bound = GetParam() == Link::TLS ? 5000 : GetParam() == Link::TCP ? 2000 : 6000;
    Timed t = timed([&] { EXPECT_NE(open_through_peer(HostilePeer::TRICKLE), STATUS_NOERROR); });
    if (GetParam() == Link::TLS) {
        EXPECT_EQ(last_error(), "TLS handshake failed: -0x6800 SSL - The operation timed out");
    }
    report("trickled open", t, bound + MARGIN_MS);
}

// The peer vanishes with half an answer sent: the call fails at once and the device is lost.
TEST_P(HostileLink, PeerVanishingMidFrameIsALostDevice) {
    ASSERT_EQ(open_through_peer(), STATUS_NOERROR);
    peer->set(HostilePeer::VANISH);
    Timed t = timed([&] { EXPECT_EQ(version(), ERR_DEVICE_NOT_CONNECTED); });
    EXPECT_EQ(last_error(), testsupport::reset_text());
    report("vanished mid-frame", t, 500);
    expect_lost();
}

// Noise and half a frame instead of the answer: a time-out on a byte stream; over TLS the
// record cannot be read, the reason keeps the TLS library's code, and the link is lost.
TEST_P(HostileLink, GarbageAndHalfFrames) {
    ASSERT_EQ(open_through_peer(), STATUS_NOERROR);
    peer->set(HostilePeer::GARBAGE);
    Timed t = timed([&] { EXPECT_EQ(version(), ERR_DEVICE_NOT_CONNECTED); });
    if (GetParam() == Link::TLS) {
        EXPECT_TRUE(starts_with(last_error(), "TLS read failed: -0x")) << last_error();
        report("garbage", t, 500);
        expect_lost();
        return;
    }
    EXPECT_EQ(last_error(), testsupport::timed_out_text());
    report("garbage", t, CALL_MS + MARGIN_MS);
    // The link is still up: a clean answer comes through again.
    peer->set(HostilePeer::PASS);
    EXPECT_EQ(version(), STATUS_NOERROR);
}

// The peer stops reading while the library keeps writing 6 KiB frames: once the buffers are
// full a write ends at the call's deadline, each call within its time-out. A TCP or TLS stream
// with a frame cut short is dropped; a serial port stays, its cut frame discarded.
TEST_P(HostileLink, PeerThatStopsReading) {
    ASSERT_EQ(open_through_peer(), STATUS_NOERROR);
    if (GetParam() != Link::SERIAL) {
        ASSERT_TRUE(shrink_send_buffer(front));
    }
    peer->set(HostilePeer::STOP_READING);
    const uint32_t wait_ms = 300;
    Bytes big(REQ_PAYLOAD_MAX, 0x5A);
    Timed worst = {0, 0};
    bool write_failed = false;
    for (int i = 0; i < 200 && !write_failed; ++i) {
        uint8_t resp[8];
        uint32_t len = sizeof resp, elapsed = 0;
        Timed t = timed([&] {
            EXPECT_EQ(
                com->send_command(0x44, big.data(), REQ_PAYLOAD_MAX, resp, &len, wait_ms, &elapsed),
                ERR_DEVICE_NOT_CONNECTED);
        });
        if (t.wall_ms > worst.wall_ms) worst = t;
        expect_idle_wait(t);
        if (GetParam() == Link::SERIAL)
            write_failed = testsupport::read_file(log_path).find(
                               "E serial Write failed: " + std::string(strerror(ETIMEDOUT))) !=
                           std::string::npos;
        else
            write_failed = !com->link_up();
    }
    EXPECT_TRUE(write_failed);
    if (GetParam() == Link::TLS) {
        // The write's own reason, and its line.
        EXPECT_EQ(last_error(), "TLS write failed: -0x6800 SSL - The operation timed out");
        EXPECT_NE(testsupport::read_file(log_path).find("E j0 TLS send: " + last_error()),
                  std::string::npos);
    }
    report("peer stops reading", worst, wait_ms + MARGIN_MS);
}

INSTANTIATE_TEST_SUITE_P(Transports, HostileLink,
                         ::testing::Values(Link::TCP, Link::SERIAL, Link::TLS), link_name);

// A host that holds many descriptors (workshop suites do): the serial port's descriptor lies
// above 1024, where a select-based wait cannot go, and the link works as ever.
TEST(ManyDescriptors, SerialVciWhileTheHostHolds1100) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit raised = limit;
    if (raised.rlim_cur < 2048) raised.rlim_cur = raised.rlim_max < 2048 ? raised.rlim_max : 2048;
    if (raised.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit too low";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    vcisim::Simulator sim;
    std::string port;
    ASSERT_TRUE(testsupport::serve_serial_port(sim, &port));
    std::vector<int> held;
    for (int i = 0; i < 1100; ++i)
        held.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GT(held.back(), 1024);

    J2534_com com;
    ASSERT_EQ(com.dev_open(DEV_TYPE_SERIAL, port.c_str(), 0), STATUS_NOERROR);
    char fw[80];
    EXPECT_EQ(com.read_version(fw), STATUS_NOERROR);
    EXPECT_EQ(com.dev_close(), STATUS_NOERROR);
    for (int fd : held)
        close(fd);
    sim.stop();
    setrlimit(RLIMIT_NOFILE, &limit);
}
