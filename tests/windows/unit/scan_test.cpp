// Discovery on Windows: the default address probed over Winsock, a refused probe with its
// Winsock error, and the scan's BLE step that Windows does not have.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/flows/j2534_scan.h"
#include "config/j2534_config.h"
#include "log/j2534_log.h"
#include "test_support.h"
#include "vci_sim.h"

namespace {

// Each scan test logs device 0 to a scanlog folder under the configuration home and starts from a
// configuration with no devices.
class Scan : public ::testing::Test {
  protected:
    void SetUp() override {
        // 192.168.1.3 is on the namespace's loopback; nowhere else may it be reached.
        if (!testsupport::in_test_netns()) GTEST_SKIP() << "scans run only in the test namespace";
        testsupport::make_dir(testsupport::config_home() + "\\scanlog");
        ASSERT_NE(log_dev_open(0, (testsupport::config_home() + "\\scanlog").c_str()), nullptr);
        char path[1100];
        log_dev_path(0, path, sizeof path);
        log_path = path;
        // The configuration folder is made first so the file can be written into it.
        testsupport::make_dir(j2534_config_get_dir());
        testsupport::write_file(j2534_config_get_path(), R"({"devices":[]})");
    }
    void TearDown() override { log_dev_close(0); }

    // Compares whole lines with their timestamps stripped, so a line only containing `line` does
    // not count.
    bool logged(const std::string &line) {
        for (const std::string &l : testsupport::split_lines(testsupport::read_file(log_path)))
            if (testsupport::strip_timestamp(l) == line) return true;
        return false;
    }

    std::string log_path;
};

TEST_F(Scan, DefaultAddressFoundThenRefusedWithItsWinsockError) {
    vcisim::Simulator sim;
    ASSERT_TRUE(sim.start("192.168.1.3"));
    // Starts at 99 so a scan that leaves the count untouched fails the check for 1.
    uint32_t count = 99;
    ASSERT_EQ(scan_device(&count), STATUS_NOERROR);
    EXPECT_EQ(count, 1u);
    pt_device_t d;
    // Filled with 0xAA so fields the call does not set cannot match the expected values.
    memset(&d, 0xAA, sizeof d);
    ASSERT_EQ(get_next_device(&d), STATUS_NOERROR);
    EXPECT_STREQ(d.DeviceName, "vk0;n192.168.1.3");
    EXPECT_EQ(d.DeviceConnectMedia, 2u);
    EXPECT_EQ(d.DeviceSignalQuality, 100u);
    EXPECT_EQ(get_next_device(&d), ERR_EXCEEDED_LIMIT);
    EXPECT_TRUE(logged("I pt_scan tcp_probe: device found at 192.168.1.3"));
    EXPECT_TRUE(logged("D pt_scan scan_ble_devices: BLE not supported on this platform"));

    // With the simulator stopped the probe is refused; 10061 is Winsock's connection-refused
    // number.
    sim.stop();
    EXPECT_EQ(scan_device(&count), STATUS_NOERROR);
    EXPECT_EQ(count, 0u);
    // An empty result reports an empty buffer, not the exceeded limit seen after the one device
    // was read.
    EXPECT_EQ(get_next_device(&d), ERR_BUFFER_EMPTY);
    EXPECT_TRUE(logged("D pt_scan tcp_probe: socket error 10061 for 192.168.1.3"));
}

} // namespace
