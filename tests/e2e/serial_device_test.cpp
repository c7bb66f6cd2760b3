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
