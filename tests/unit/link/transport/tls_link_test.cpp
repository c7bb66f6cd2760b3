// The TLS link to a relay: whom it trusts, how long it waits, and what it leaves behind.
#include <gtest/gtest.h>

#include <chrono>

#include "link_fixture.h"

using Clock = std::chrono::steady_clock;

class TlsLink : public LinkFixture {
  protected:
    Link kind() const override { return Link::TLS; }

    int32_t open_tls() {
        com = std::make_unique<J2534_com>();
        return open_tls_link(*com, addr.c_str(), vcisim::RELAY_TLS_PORT, 0);
    }
    std::string where() const { return addr + ":" + std::to_string(vcisim::RELAY_TLS_PORT); }
};

// Only the chain counts: a certificate of the test CA opens whatever its name, one of another
// CA is refused in the handshake, before any command reaches the relay.
TEST_F(TlsLink, TrustIsTheChainNotTheName) {
    struct Row {
        vcisim::RelayCert cert;
        int32_t status;
    } rows[] = {{vcisim::RelayCert::TRUSTED, STATUS_NOERROR},
                {vcisim::RelayCert::WRONG_NAME, STATUS_NOERROR},
                {vcisim::RelayCert::UNTRUSTED, ERR_DEVICE_NOT_CONNECTED}};
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.cert));
        sim.stop();
        sim.clear_requests();
        ASSERT_TRUE(sim.start_relay(addr, row.cert));
        int accepted = sim.connections_accepted();
        EXPECT_EQ(open_tls(), row.status);
        if (row.status == STATUS_NOERROR) {
            EXPECT_TRUE(logged_prefix("I j0 open_tls " + where() + " > TLS OK (TLS1-3-"));
            ASSERT_TRUE(sim.wait_requests(1, 1000));
            EXPECT_EQ(sim.requests()[0].cmd, 0x54);
            EXPECT_EQ(com->dev_close(), STATUS_NOERROR);
            continue;
        }
        EXPECT_TRUE(starts_with(last_error(), "TLS handshake failed: -0x")) << last_error();
        EXPECT_TRUE(logged("E j0 open_tls " + where() + " > " + last_error()));
        EXPECT_TRUE(sim.requests().empty());
        EXPECT_EQ(sim.connections_accepted(), accepted);
    }
}

// A relay that completes the handshake and then says nothing: the open command's time-out
// ends the open, nothing is left open, and the next open on the same link builds afresh.
TEST_F(TlsLink, SilentRelayAfterTheHandshake) {
    vcisim::Fault silent;
    silent.kind = vcisim::Fault::NO_REPLY;
    silent.count = 1;
    sim.arm(0x54, silent);
    auto t0 = Clock::now();
    EXPECT_EQ(open_tls(), ERR_DEVICE_NOT_CONNECTED);
    long ms = ms_since(t0);
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 1600);
    EXPECT_TRUE(logged_prefix("E j0 open_tls J2534_CMD_OPEN failed: 8 10"));
    EXPECT_EQ(last_error(), testsupport::timed_out_text());
    uint8_t resp[2];
    uint32_t len = sizeof resp, elapsed = 0;
    EXPECT_EQ(com->send_command(0x49, nullptr, 0, resp, &len, 100, &elapsed),
              ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(sim.requests().size(), 1u); // nothing went out on the dead link

    EXPECT_EQ(open_tls_link(*com, addr.c_str(), vcisim::RELAY_TLS_PORT, 0), STATUS_NOERROR);
    EXPECT_EQ(open_tls_link(*com, addr.c_str(), vcisim::RELAY_TLS_PORT, 0), ERR_DEVICE_IN_USE);
    EXPECT_EQ(sim.connections_accepted(), 2);
    EXPECT_EQ(com->dev_close(), STATUS_NOERROR);
    ASSERT_TRUE(sim.wait_requests(3, 1000));
    EXPECT_EQ(sim.requests().back().cmd, 0x55);
}

// A peer that takes the TCP connection but never answers the handshake is given up at the
// handshake bound.
TEST_F(TlsLink, StalledHandshakeEndsAtTheBound) {
    sim.stop();
    testsupport::SilentListener listener(addr, vcisim::RELAY_TLS_PORT);
    ASSERT_TRUE(listener.listening());
    auto t0 = Clock::now();
    EXPECT_EQ(open_tls(), ERR_DEVICE_NOT_CONNECTED);
    long ms = ms_since(t0);
    EXPECT_GE(ms, 5000);
    EXPECT_LT(ms, 6500);
    EXPECT_EQ(last_error(), "TLS handshake failed: -0x6800 SSL - The operation timed out");
    EXPECT_TRUE(logged("E j0 open_tls " + where() + " > " + last_error()));
}

TEST_F(TlsLink, NoRelayListening) {
    sim.stop();
    EXPECT_EQ(open_tls(), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(last_error(), "TCP connect to " + where() + " failed");
    EXPECT_TRUE(logged("I j0 open_tls " + where() + " ..."));
    EXPECT_TRUE(logged("E j0 open_tls > TCP connect to " + where() + " failed"));
}
