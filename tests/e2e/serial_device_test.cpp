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

// Two serial VCIs in one host: each device has a port of its own, so both answer while both
// are open, and closing one leaves the other working. One simulator serves both ports (under
// Wine two simulators made in one test process can end up as one).
TEST(SerialDevice, TwoSerialVcisOpenAtOnce) {
    vcisim::Simulator sim;
    uint32_t devs[2] = {99, 99};
    for (uint32_t &dev : devs) {
        std::string port;
        ASSERT_TRUE(testsupport::serve_serial_port(sim, &port));
        std::string name = "vk0;c" + port;
        ASSERT_EQ(PassThruOpen(&name[0], &dev), STATUS_NOERROR);
    }
    ASSERT_NE(devs[0], devs[1]);
    size_t before = sim.requests().size();
    char fw[80], dll[80], api[80];
    for (int round = 0; round < 2; ++round) {
        for (uint32_t dev : devs) {
            EXPECT_EQ(PassThruReadVersion(dev, fw, dll, api), STATUS_NOERROR) << dev;
            EXPECT_STREQ(fw, "FW:1203;HW:00001A2B;SN:345");
        }
    }
    EXPECT_EQ(sim.requests().size(), before + 4);
    uint32_t chan = 0;
    EXPECT_EQ(PassThruConnect(devs[1], CAN, 0, 500000, &chan), STATUS_NOERROR);
    EXPECT_EQ(PassThruClose(devs[0]), STATUS_NOERROR);
    EXPECT_EQ(sim.requests().back().cmd, 0x55);
    EXPECT_EQ(PassThruReadVersion(devs[1], fw, dll, api), STATUS_NOERROR);
    EXPECT_EQ(PassThruClose(devs[1]), STATUS_NOERROR);
    EXPECT_EQ(sim.requests().back().cmd, 0x55);
    sim.stop();
}
