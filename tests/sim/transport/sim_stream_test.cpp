// The simulator serving streams a test supplies, one end of a socketpair and a pseudo-terminal
// master: the same greeting, exact bytes, recording and faults as over TCP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <termios.h>
#include <thread>

#include "sim_host.h"

namespace {

using simhost::Bytes;
using simhost::Clock;
using simhost::frame;
using simhost::Host;
using std::chrono::milliseconds;

enum class Kind { SOCKETPAIR, PTY };

std::string kind_name(const testing::TestParamInfo<Kind> &info) {
    return info.param == Kind::PTY ? "Pty" : "Socketpair";
}

// Both ends of a fresh stream: the one the simulator serves and the host's.
struct Ends {
    int sim = -1;
    int host = -1;
    std::string name;
};

Ends make_ends(Kind kind) {
    Ends e;
    if (kind == Kind::SOCKETPAIR) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return e;
        e = {fds[0], fds[1], "socketpair"};
        return e;
    }
    std::string path;
    int master = testsupport::open_pty(&path);
    if (master < 0) return e;
    // The slave is open before the simulator polls the master, which hangs up without one.
    int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (slave < 0 || tcgetattr(slave, &t) != 0) {
        close(master);
        if (slave >= 0) close(slave);
        return e;
    }
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    e = {master, slave, std::string("pty ") + path};
    return e;
}

// Version answer whose bytes a cooked terminal would change: CR, LF, XON, XOFF, ^C, ^D, DEL.
const Bytes kVersionPayload = {0x00, 0x00, 0x0A, 0x0D, 0x11, 0x13,
                               0x03, 0x04, 0x7F, 0x0A, 0x0D, 0x1A};

vcisim::Fault fault(vcisim::Fault::Kind kind, uint32_t delay_ms = 0, Bytes raw = {}) {
    vcisim::Fault f;
    f.kind = kind;
    f.delay_ms = delay_ms;
    f.raw = std::move(raw);
    f.count = 1;
    return f;
}

vcisim::Fault split_fault(size_t at, uint32_t delay_ms) {
    vcisim::Fault f = fault(vcisim::Fault::SPLIT, delay_ms);
    f.split_at = at;
    return f;
}

class SimStreamTest : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        vcisim::DeviceState st;
        st.hw_version = 0x0D0A;
        st.fw_version = 0x04031311;
        st.serial = 0x1A0D0A7F;
        sim_.set_state(st);
        sim_.set_log([this](const std::string &line) {
            std::lock_guard<std::mutex> lk(log_mu_);
            log_.push_back(line);
        });
    }

    // Hands a fresh stream to the simulator; the host end has read the greeting.
    std::unique_ptr<Host> connect(std::string *name = nullptr) {
        Ends e = make_ends(GetParam());
        if (e.sim < 0) return nullptr;
        if (name) *name = e.name;
        EXPECT_TRUE(sim_.serve_fd(e.sim, e.name));
        std::unique_ptr<Host> h(new Host(e.host));
        Bytes g = h->recv_n(7, 1000);
        EXPECT_EQ(std::string(g.begin(), g.end()), "VKSIM\r\n");
        return h;
    }

    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lk(log_mu_);
        return log_;
    }

    bool wait_disconnected(int timeout_ms) {
        auto end = Clock::now() + milliseconds(timeout_ms);
        while (sim_.client_connected() && Clock::now() < end)
            std::this_thread::sleep_for(milliseconds(5));
        return !sim_.client_connected();
    }

    std::mutex log_mu_; // before sim_, whose thread logs until sim_ is gone
    std::vector<std::string> log_;
    vcisim::Simulator sim_;
};

TEST_P(SimStreamTest, AnswersAndRecordsTheRequestBytesExactly) {
    std::unique_ptr<Host> h = connect();
    ASSERT_TRUE(h);
    EXPECT_TRUE(sim_.client_connected());
    EXPECT_EQ(sim_.connections_accepted(), 1);
    // Bytes a terminal line discipline would translate or act on, in a request it ignores.
    const Bytes odd = {0x0A, 0x0D, 0x03, 0x04, 0x11, 0x13, 0x1A, 0x7F, 0xFF, 0x55, 0x00};
    const Bytes sent = frame(0x7D, 2, odd);
    ASSERT_TRUE(h->send_raw(sent));
    Bytes want = frame(0x7D, 3, {0x01, 0x00});
    EXPECT_EQ(h->recv_n(want.size(), 1000), want);
    ASSERT_TRUE(h->send_raw(frame(0x49, 3, {})));
    want = frame(0x49, 4, kVersionPayload);
    EXPECT_EQ(h->recv_n(want.size(), 1000), want);
    EXPECT_TRUE(h->recv_some(50).empty()); // nothing trailing

    auto reqs = sim_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].frame, sent);
    EXPECT_EQ(reqs[0].payload, odd);
    EXPECT_EQ(reqs[0].seq, 2);
    EXPECT_EQ(reqs[1].frame, frame(0x49, 3, {}));
}

// Faults on the stream, each followed by a normal answer to the next request.
TEST_P(SimStreamTest, AppliesFaults) {
    const Bytes reply = frame(0x49, 1, kVersionPayload);
    struct Case {
        const char *name;
        vcisim::Fault fault;
        Bytes first_read; // what the host's first read returns, when it matters
        Bytes want;
        int min_ms;
    };
    const Case cases[] = {
        {"split", split_fault(3, 150), Bytes(reply.begin(), reply.begin() + 3), reply, 100},
        {"garbage first",
         fault(vcisim::Fault::GARBAGE_FIRST, 0, {0xAA, 0x55, 0x0D}),
         {},
         simhost::cat({0xAA, 0x55, 0x0D}, reply),
         0},
        {"wrong seq", fault(vcisim::Fault::WRONG_SEQ), {}, frame(0x49, 0, kVersionPayload), 0},
        {"byte by byte", fault(vcisim::Fault::BYTE_BY_BYTE, 10), {reply[0]}, reply, 100},
    };
    std::unique_ptr<Host> h = connect();
    ASSERT_TRUE(h);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        sim_.arm(0x49, k.fault);
        ASSERT_TRUE(h->send_raw(frame(0x49, 0, {})));
        Bytes got;
        if (!k.first_read.empty()) {
            got = h->recv_some(1000);
            EXPECT_EQ(got, k.first_read);
        }
        auto t0 = Clock::now();
        got = simhost::cat(got, h->recv_n(k.want.size() - got.size(), 2000));
        EXPECT_GE(Clock::now() - t0, milliseconds(k.min_ms));
        EXPECT_EQ(got, k.want);
        EXPECT_TRUE(h->recv_some(30).empty());
        ASSERT_TRUE(h->send_raw(frame(0x49, 0, {})));
        EXPECT_EQ(h->recv_n(reply.size(), 1000), reply);
    }
}

TEST_P(SimStreamTest, DropClosesTheStreamAndTheNextStreamIsServed) {
    {
        std::unique_ptr<Host> h = connect();
        ASSERT_TRUE(h);
        sim_.arm(0x54, fault(vcisim::Fault::DROP));
        ASSERT_TRUE(h->send_raw(frame(0x54, 0, {})));
        EXPECT_TRUE(h->recv_n(1, 1000).empty());
        EXPECT_TRUE(h->closed());
        EXPECT_TRUE(wait_disconnected(1000)); // the flag follows the close
        EXPECT_FALSE(sim_.state().opened);
    }
    std::unique_ptr<Host> h = connect();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->cmd(0x54, {}), (Bytes{0x00, 0x00}));
    EXPECT_TRUE(sim_.state().opened);
    EXPECT_EQ(sim_.connections_accepted(), 2);
}

TEST_P(SimStreamTest, HostClosingItsEndEndsTheSession) {
    std::string name;
    std::unique_ptr<Host> h = connect(&name);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->cmd(0x49, {}), kVersionPayload);
    h.reset();
    EXPECT_TRUE(wait_disconnected(2000));
    std::vector<std::string> want = {"connect " + name, "rx cmd=0x49 seq=0 len=0", "disconnect"};
    auto end = Clock::now() + milliseconds(1000); // the line follows the flag
    while (log().size() < want.size() && Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(log(), want);
}

// Served streams and TCP connections are served side by side.
TEST_P(SimStreamTest, StreamsAndTcpAreServedTogether) {
    std::string addr = testsupport::unique_loopback();
    ASSERT_TRUE(sim_.start(addr)) << addr;
    std::unique_ptr<Host> s1 = connect();
    ASSERT_TRUE(s1);
    Host tcp(addr);
    ASSERT_TRUE(tcp.ok());
    EXPECT_EQ(tcp.recv_n(7, 1000).size(), 7u); // greeting
    std::unique_ptr<Host> s2 = connect();
    ASSERT_TRUE(s2);
    for (Host *h : {&tcp, s1.get(), s2.get(), &tcp})
        EXPECT_EQ(h->cmd(0x49, {}), kVersionPayload);
    EXPECT_FALSE(s1->closed());
    EXPECT_EQ(sim_.connections_accepted(), 3);
}

// A host that stops reading leaves the simulator stuck in a write; stop() still returns at once,
// and the simulator can listen afterwards.
TEST_P(SimStreamTest, StopIsPromptWhileAWriteIsStuck) {
    std::unique_ptr<Host> h = connect();
    ASSERT_TRUE(h);
    vcisim::Fault f = fault(vcisim::Fault::PAYLOAD, 0, Bytes(8000, 0x11));
    f.count = -1;
    sim_.arm(0x49, f);
    Bytes many;
    for (int i = 0; i < 100; ++i)
        many = simhost::cat(many, frame(0x49, uint8_t(i % 7), {}));
    ASSERT_TRUE(h->send_raw(many));
    EXPECT_FALSE(sim_.wait_requests(100, 300)); // stuck writing a reply
    EXPECT_TRUE(sim_.client_connected());

    auto t0 = Clock::now();
    sim_.stop();
    EXPECT_LT(Clock::now() - t0, milliseconds(1000));
    EXPECT_FALSE(sim_.client_connected());
    std::string addr = testsupport::unique_loopback();
    ASSERT_TRUE(sim_.start(addr));
    EXPECT_TRUE(Host(addr).ok());
}

INSTANTIATE_TEST_SUITE_P(Streams, SimStreamTest, testing::Values(Kind::SOCKETPAIR, Kind::PTY),
                         kind_name);

TEST(SimStream, RefusesNoStreamAndTcpWhileServingOne) {
    vcisim::Simulator sim;
    EXPECT_FALSE(sim.serve_stream(nullptr));
    EXPECT_FALSE(sim.serve_fd(-1));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_TRUE(sim.serve_fd(fds[0]));
    Host h(fds[1]);
    EXPECT_EQ(h.recv_n(7, 1000).size(), 7u);
    std::string addr = testsupport::unique_loopback();
    EXPECT_FALSE(sim.start(addr)); // already running without a listener
    sim.stop();
    EXPECT_TRUE(h.recv_n(1, 1000).empty());
    EXPECT_TRUE(h.closed());
    EXPECT_TRUE(sim.start(addr));
}

} // namespace
