// A host opens a serial VCI through the real shared object: "vk0;c<port>" names the slave
// side of a pseudo-terminal whose master the simulated VCI serves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <j2534vk/j2534vk.h>
#include <string>

#include "serial_port.h"
#include "test_support.h"
#include "vci_sim.h"

TEST(SerialDevice, HostOpensReadsAndCloses) {
    vcisim::Simulator sim;
    std::string port;
    ASSERT_TRUE(testsupport::serve_serial_port(sim, &port));
    std::string name = "vk0;c" + port;

    uint32_t dev = 99;
    ASSERT_EQ(PassThruOpen(&name[0], &dev), STATUS_NOERROR);
    EXPECT_EQ(dev, 0u);
    char fw[80], dll[80], api[80];
    EXPECT_EQ(PassThruReadVersion(dev, fw, dll, api), STATUS_NOERROR);
    EXPECT_STREQ(fw, "FW:1203;HW:00001A2B;SN:345");
    uint32_t chan = 0;
    EXPECT_EQ(PassThruConnect(dev, CAN, 0, 500000, &chan), STATUS_NOERROR);
    EXPECT_EQ(chan >> 16, dev);
    EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
    EXPECT_EQ(sim.requests().back().cmd, 0x55);
    sim.stop();
}

// Two serial VCIs in one host: each device has its own port, so both answer at once, each
// with its own firmware, and closing one leaves the other working.
TEST(SerialDevice, TwoSerialVcisOpenAtOnce) {
    vcisim::Simulator sims[2];
    uint32_t devs[2] = {99, 99};
    for (int i = 0; i < 2; ++i) {
        vcisim::DeviceState st = sims[i].state();
        st.fw_version = 1300 + static_cast<uint32_t>(i);
        sims[i].set_state(st);
        std::string port;
        ASSERT_TRUE(testsupport::serve_serial_port(sims[i], &port));
        std::string name = "vk0;c" + port;
        ASSERT_EQ(PassThruOpen(&name[0], &devs[i]), STATUS_NOERROR) << i;
    }
    ASSERT_NE(devs[0], devs[1]);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 2; ++i) {
            char fw[80], dll[80], api[80];
            EXPECT_EQ(PassThruReadVersion(devs[i], fw, dll, api), STATUS_NOERROR);
            EXPECT_EQ(std::string(fw).substr(0, 8), "FW:" + std::to_string(1300 + i) + ";");
        }
    }
    uint32_t chan = 0;
    EXPECT_EQ(PassThruConnect(devs[1], CAN, 0, 500000, &chan), STATUS_NOERROR);
    EXPECT_EQ(PassThruClose(devs[0]), STATUS_NOERROR);
    EXPECT_EQ(sims[0].requests().back().cmd, 0x55);
    char fw[80], dll[80], api[80];
    EXPECT_EQ(PassThruReadVersion(devs[1], fw, dll, api), STATUS_NOERROR);
    EXPECT_EQ(PassThruClose(devs[1]), STATUS_NOERROR);
    EXPECT_EQ(sims[1].requests().back().cmd, 0x55);
    for (vcisim::Simulator &sim : sims)
        sim.stop();
}
