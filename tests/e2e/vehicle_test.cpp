// End to end through the real shared object: an ISO 15765 request to the simulated ECU.
#include <gtest/gtest.h>

#include <cstring>
#include <j2534vk/j2534vk.h>
#include <string>

#include "test_support.h"
#include "vci_sim.h"

namespace {

// Builds a zeroed message from the protocol, TxFlags and data, copying the data bytes directly
// into m.Data. The data must fit m.Data.
pt_msg_t iso_msg(const std::vector<uint8_t> &data, uint32_t flags = 0,
                 uint32_t protocol = ISO15765) {
    pt_msg_t m;
    memset(&m, 0, sizeof m);
    m.ProtocolID = protocol;
    m.TxFlags = flags;
    m.DataSize = static_cast<uint32_t>(data.size());
    memcpy(m.Data, data.data(), data.size());
    return m;
}

} // namespace

// Each test gets its own simulator on a fresh loopback address, already opened as dev. Tests that
// need a readable channel lower first_channel after the open and before connecting.
class Vehicle : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string addr = testsupport::unique_loopback();
        vcisim::DeviceState st = sim.state();
        st.first_channel = 20; // above the library's 17 receive queues at first
        sim.set_state(st);
        ASSERT_TRUE(sim.start(addr));
        name = "vk0;n" + addr;
        ASSERT_EQ(PassThruOpen(&name[0], &dev), STATUS_NOERROR);
    }
    void TearDown() override {
        // Runs even when a SetUp assertion stopped early; the close result is ignored.
        PassThruClose(dev);
        sim.stop();
    }

    vcisim::Simulator sim;
    std::string name;
    uint32_t dev = 0;
};

TEST_F(Vehicle, VinReadOverIso15765) {
    vcisim::DeviceState st = sim.state();
    // Set after the open but before connect, so the channel the VCI hands out is one the library
    // reads.
    st.first_channel = 2;
    sim.set_state(st);
    uint32_t chan = 0;
    ASSERT_EQ(PassThruConnect(dev, ISO15765, 0, 500000, &chan), STATUS_NOERROR);
    EXPECT_EQ(chan >> 16, dev);

    pt_msg_t mask = iso_msg({0xFF, 0xFF, 0xFF, 0xFF});
    pt_msg_t pattern = iso_msg({0x00, 0x00, 0x07, 0xE8});
    pt_msg_t fc = iso_msg({0x00, 0x00, 0x07, 0xE0});
    uint32_t filter = 0;
    ASSERT_EQ(PassThruStartMsgFilter(chan, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &filter),
              STATUS_NOERROR);
    // The first filter on a channel gets id 1.
    EXPECT_EQ(filter, 1u);

    pt_msg_t req = iso_msg({0x00, 0x00, 0x07, 0xE0, 0x22, 0xF1, 0x90});
    uint32_t n = 1;
    ASSERT_EQ(PassThruWriteMsgs(chan, &req, &n, 100), STATUS_NOERROR);
    EXPECT_EQ(n, 1u);

    pt_msg_t a;
    n = 1;
    ASSERT_EQ(PassThruReadMsgs(chan, &a, &n, 500), STATUS_NOERROR);
    ASSERT_EQ(n, 1u);
    // 24 bytes: the 4-byte id, the 3-byte answer header checked below, and the 17-character VIN.
    ASSERT_EQ(a.DataSize, 4u + 3u + 17u);
    EXPECT_EQ(std::vector<uint8_t>(a.Data, a.Data + 7),
              (std::vector<uint8_t>{0x00, 0x00, 0x07, 0xE8, 0x62, 0xF1, 0x90}));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.Data + 7), 17), st.vin);

    EXPECT_EQ(PassThruStopMsgFilter(chan, filter), STATUS_NOERROR);
    EXPECT_EQ(PassThruDisconnect(chan), STATUS_NOERROR);
    // The second disconnect finds no channel with that id.
    EXPECT_EQ(PassThruDisconnect(chan), ERR_INVALID_CHANNEL_ID);
}

// The protocols a registration offers besides CAN: each bus's initialisation, then the
// built-in ECU at address 10 answering a physical and a functional request.
TEST_F(Vehicle, KLineAndJ1850ChannelsAnswer) {
    using Bytes = std::vector<uint8_t>;
    struct Case {
        uint32_t protocol, baud;
        Bytes request, answer, functional, functional_answer;
    };
    // The physical answer consists of the case's answer bytes followed by these six.
    const Bytes session = {0x50, 0x03, 0x00, 0x32, 0x01, 0xF4};
    vcisim::DeviceState st = sim.state();
    st.first_channel = 1; // a channel the library can read
    sim.set_state(st);
    const Case cases[] = {
        {ISO14230,
         10400,
         {0x82, 0x10, 0xF1, 0x10, 0x03},
         {0x86, 0xF1, 0x10},
         {0xC2, 0x33, 0xF1, 0x3E, 0x00},
         {0x82, 0xF1, 0x10, 0x7E, 0x00}},
        {ISO9141,
         10400,
         {0x68, 0x10, 0xF1, 0x10, 0x03},
         {0x68, 0xF1, 0x10},
         {0x68, 0x6A, 0xF1, 0x3E, 0x00},
         {0x48, 0x6B, 0x10, 0x7E, 0x00}},
        {J1850VPW,
         10400,
         {0x6C, 0x10, 0xF1, 0x10, 0x03},
         {0x6C, 0xF1, 0x10},
         {0x68, 0x6A, 0xF1, 0x3E, 0x00},
         {0x48, 0x6B, 0x10, 0x7E, 0x00}},
        {J1850PWM,
         41600,
         {0x6C, 0x10, 0xF1, 0x10, 0x03},
         {0x6C, 0xF1, 0x10},
         {0x68, 0x6A, 0xF1, 0x3E, 0x00},
         {0x48, 0x6B, 0x10, 0x7E, 0x00}},
    };
    // Each protocol connects, runs its bus initialisation where it has one, installs a pass-all
    // filter, sends a physical and a functional request, and disconnects.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.protocol);
        uint32_t chan = 0;
        ASSERT_EQ(PassThruConnect(dev, k.protocol, 0, k.baud, &chan), STATUS_NOERROR);
        if (k.protocol == ISO9141) {
            uint8_t address = 0x33, keys[2] = {};
            SBYTE_ARRAY in = {1, &address}, out = {2, keys};
            ASSERT_EQ(PassThruIoctl(chan, FIVE_BAUD_INIT, &in, &out), STATUS_NOERROR);
            EXPECT_EQ(Bytes(keys, keys + 2), (Bytes{0x08, 0x08}));
        }
        if (k.protocol == ISO14230) {
            pt_msg_t start = iso_msg({0x81, 0x10, 0xF1, 0x81}, 0, k.protocol), answer;
            ASSERT_EQ(PassThruIoctl(chan, FAST_INIT, &start, &answer), STATUS_NOERROR);
            EXPECT_EQ(Bytes(answer.Data, answer.Data + answer.DataSize),
                      (Bytes{0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F}));
        }
        // A single 0x00 byte used as both mask and pattern lets every message through.
        pt_msg_t all = iso_msg({0x00}, 0, k.protocol);
        uint32_t filter = 0;
        ASSERT_EQ(PassThruStartMsgFilter(chan, PASS_FILTER, &all, &all, nullptr, &filter),
                  STATUS_NOERROR);
        for (bool functional : {false, true}) {
            pt_msg_t req = iso_msg(functional ? k.functional : k.request, 0, k.protocol), got;
            uint32_t n = 1;
            ASSERT_EQ(PassThruWriteMsgs(chan, &req, &n, 100), STATUS_NOERROR);
            n = 1;
            ASSERT_EQ(PassThruReadMsgs(chan, &got, &n, 500), STATUS_NOERROR);
            ASSERT_EQ(n, 1u);
            Bytes want = k.functional_answer;
            // A physical answer is the answer header plus session, e.g. 86 F1 10 50 03 00 32 01 F4
            // for ISO14230. A functional answer is compared whole.
            if (!functional) {
                want = k.answer;
                want.insert(want.end(), session.begin(), session.end());
            }
            EXPECT_EQ(Bytes(got.Data, got.Data + got.DataSize), want);
            EXPECT_EQ(got.ProtocolID, k.protocol);
        }
        EXPECT_EQ(PassThruDisconnect(chan), STATUS_NOERROR);
    }
}

// first_channel stays at 20 from SetUp. The connect succeeds with 20 in the low 16 bits, but a
// read is refused and reports 0 messages, while the disconnect still works.
TEST_F(Vehicle, ChannelsAboveSixteenConnectButCannotBeRead) {
    uint32_t chan = 0;
    ASSERT_EQ(PassThruConnect(dev, CAN, 0, 500000, &chan), STATUS_NOERROR);
    EXPECT_EQ(chan & 0xFFFF, 20u);
    pt_msg_t m;
    uint32_t n = 1;
    EXPECT_EQ(PassThruReadMsgs(chan, &m, &n, 0), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(PassThruDisconnect(chan), STATUS_NOERROR);
}

// Loopback echoes the periodic message back to the channel, and a 4-byte all-zero mask passes
// every message. At 20 ms intervals, three copies arrive well within 1000 ms, with rising
// timestamps. The second stop finds no such message id.
TEST_F(Vehicle, PeriodicMessagesRepeatOnTheBus) {
    vcisim::DeviceState st = sim.state();
    st.first_channel = 1;
    st.loopback = true;
    sim.set_state(st);
    uint32_t chan = 0;
    ASSERT_EQ(PassThruConnect(dev, CAN, 0, 500000, &chan), STATUS_NOERROR);
    pt_msg_t mask{}, pattern{};
    mask.ProtocolID = pattern.ProtocolID = CAN;
    mask.DataSize = pattern.DataSize = 4;
    uint32_t filter = 0;
    ASSERT_EQ(PassThruStartMsgFilter(chan, PASS_FILTER, &mask, &pattern, nullptr, &filter),
              STATUS_NOERROR);

    pt_msg_t tick{};
    tick.ProtocolID = CAN;
    tick.DataSize = 6;
    uint8_t d[6] = {0x00, 0x00, 0x01, 0x23, 0xAA, 0x55};
    memcpy(tick.Data, d, sizeof d);
    uint32_t id = 0;
    ASSERT_EQ(PassThruStartPeriodicMsg(chan, &tick, &id, 20), STATUS_NOERROR);
    pt_msg_t got[3];
    uint32_t n = 3;
    ASSERT_EQ(PassThruReadMsgs(chan, got, &n, 1000), STATUS_NOERROR);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(got[0].DataSize, 6u);
    EXPECT_EQ(got[0].Data[5], 0x55);
    EXPECT_GT(got[1].Timestamp, got[0].Timestamp);
    EXPECT_EQ(PassThruStopPeriodicMsg(chan, id), STATUS_NOERROR);
    EXPECT_EQ(PassThruStopPeriodicMsg(chan, id), ERR_INVALID_MSG_ID);
}
