// The serial link end to end: the link opens the slave side of a pseudo-terminal whose
// master the simulated VCI serves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>

#include "common/link_kinds.h"
#include "link_fixture.h"

using vcisim::Fault;

// Each test opens the serial link on the pseudo-terminal port that the base fixture serves,
// building a fresh link object through open_serial.
class SerialLink : public LinkFixture {
  protected:
    Link kind() const override { return Link::SERIAL; }

    void SetUp() override {
        LinkFixture::SetUp();
        // The base SetUp must run first, because the port is only known once it has started
        // serving the pseudo-terminal.
        path = port;
    }

    int32_t open_serial() {
        com = std::make_unique<J2534_com>();
        return com->dev_open(DEV_TYPE_SERIAL, path.c_str(), 0);
    }

    // Counts the requests for one command byte that the simulator saw; each comparison adds 0 or
    // 1.
    size_t count(uint8_t cmd) {
        size_t n = 0;
        for (const vcisim::Request &r : sim.requests())
            n += r.cmd == cmd;
        return n;
    }

    std::string path;
};

TEST_F(SerialLink, OpensExchangesAndCloses) {
    ASSERT_EQ(open_serial(), STATUS_NOERROR);
    EXPECT_EQ(com->default_timeout(), 2000u);
    EXPECT_STREQ(com->log_tag(), "s0");
    EXPECT_TRUE(logged_prefix("I s0 open_serial " + path + " > ok "));
    EXPECT_TRUE(sim.state().opened);

    // exchange sets verbose level 4 and returns the old level, which is restored right after the
    // read, so the "V" packet line is logged for this one exchange only.
    int level = g_log_level.exchange(4);
    char fw[80];
    EXPECT_EQ(com->read_version(fw), STATUS_NOERROR);
    g_log_level = level;
    EXPECT_STREQ(fw, "FW:1203;HW:00001A2B;SN:345");
    EXPECT_EQ(last_request().frame, (Bytes{0x55, 0x49, 0x00, 0x20, 0x00}));
    EXPECT_TRUE(logged("V s0 serial packet received l:12"));

    EXPECT_EQ(com->dev_close(), STATUS_NOERROR);
    EXPECT_EQ(last_cmd(), 0x55);
    EXPECT_TRUE(logged_prefix("I s0 close_serial > ok "));
}

TEST_F(SerialLink, OpenCommandIsRetriedTwice) {
    Fault silent;
    silent.kind = Fault::NO_REPLY;
    silent.count = 2;
    // Two unanswered open commands followed by an answered one: three sends, with retries 1 and 2
    // each logged as a warning.
    sim.arm(0x54, silent);
    ASSERT_EQ(open_serial(), STATUS_NOERROR);
    EXPECT_EQ(count(0x54), 3u);
    EXPECT_TRUE(logged("W s0 open_serial " + path + " > timeout, retry 1..."));
    EXPECT_TRUE(logged("W s0 open_serial " + path + " > timeout, retry 2..."));
    EXPECT_EQ(com->dev_close(), STATUS_NOERROR);
}

TEST_F(SerialLink, SilentVciFailsAfterThreeOpenCommands) {
    Fault silent;
    silent.kind = Fault::NO_REPLY;
    // With no count set, the fault stays armed through all three open commands, so the open gives
    // up after the third.
    sim.arm(0x54, silent);
    EXPECT_EQ(open_serial(), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(count(0x54), 3u);
    EXPECT_EQ(last_error(), "Serial cmd failed: 8");
    EXPECT_TRUE(logged_prefix("E s0 open_serial > Serial cmd failed: 8 "));
}

TEST_F(SerialLink, MissingPortFailsAtOnce) {
    com = std::make_unique<J2534_com>();
    EXPECT_EQ(com->dev_open(DEV_TYPE_SERIAL, "/dev/no-such-vci-port", 0), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(last_error(), "Serial open failed: -2");
    EXPECT_TRUE(logged("E s0 open_serial /dev/no-such-vci-port > Serial open failed: -2"));
}

// Each serial link has a port of its own: a second one opens beside the first, each
// exchanges with its own VCI, and closing one leaves the other working.
TEST_F(SerialLink, TwoSerialLinksKeepTheirOwnPorts) {
    ASSERT_EQ(open_serial(), STATUS_NOERROR);
    vcisim::Simulator other_sim;
    std::string other_port;
    ASSERT_TRUE(testsupport::serve_serial_port(other_sim, &other_port));
    J2534_com other;
    ASSERT_EQ(other.dev_open(DEV_TYPE_SERIAL, other_port.c_str(), 1), STATUS_NOERROR);

    char fw[80];
    // The other simulator's request count is taken before using the first link, to show that its
    // read and close never reach the second port.
    size_t before = other_sim.requests().size();
    EXPECT_EQ(com->read_version(fw), STATUS_NOERROR);
    EXPECT_EQ(last_cmd(), 0x49);
    EXPECT_EQ(com->dev_close(), STATUS_NOERROR);
    EXPECT_EQ(last_cmd(), 0x55);
    EXPECT_EQ(other_sim.requests().size(), before);
    EXPECT_EQ(other.read_version(fw), STATUS_NOERROR);
    EXPECT_EQ(other.dev_close(), STATUS_NOERROR);
    // The second link's own close command reaches its own simulator after the first link has
    // already closed.
    EXPECT_EQ(other_sim.requests().back().cmd, 0x55);
    other_sim.stop();
}
