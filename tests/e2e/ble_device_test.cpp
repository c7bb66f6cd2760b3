// A host opens a BLE VCI through the real shared object: "vk0;bN1234" finds the simulated
// BlueZ's device N1234, whose characteristics carry the bytes of the simulated VCI.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <j2534vk/j2534vk.h>
#include <string>
#include <vector>

#include "fake_bluez.h"
#include "test_support.h"
#include "vci_sim.h"

namespace {

// Reads the library's last error text into an 80-byte buffer, so tests can compare it with exact
// message texts such as "BLE init failed: 10".
std::string global_error() {
    char text[80] = "";
    PassThruGetLastError(text);
    return text;
}

// Every line of every device log written so far.
std::string all_logs() {
    std::string out;
    std::string dir = testsupport::config_home() + "/Morlint/vklogs";
    // If the log directory does not exist yet, opendir fails and the result is an empty string;
    // skipping names that start with '.' drops "." and "..".
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out += testsupport::read_file(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

// Each test gets a simulator on its own loopback address and a simulated BLE VCI named N1234 that
// leads to it, so the BLE path ends at the same simulated VCI as a network open would.
class BleDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        addr = testsupport::unique_loopback();
        ASSERT_TRUE(sim.start(addr));
        // Without the simulated BlueZ stack the test is skipped rather than failed.
        if (!testsupport::fresh_ble_vci("N1234", addr)) GTEST_SKIP() << "no simulated BLE stack";
        // The baseline is taken after the simulator has started, so its own threads are not
        // counted; tests compare against it to show that the library left no thread behind.
        threads = testsupport::thread_count();
    }
    void TearDown() override { sim.stop(); }

    vcisim::Simulator sim;
    std::string addr;
    int threads = 0;
};

TEST_F(BleDevice, FullSessionWhileASecondBleOpenIsRefused) {
    char name[] = "vk0;bN1234";
    uint32_t dev = 99;
    ASSERT_EQ(PassThruOpen(name, &dev), STATUS_NOERROR);
    EXPECT_EQ(dev, 0u);
    EXPECT_EQ(testsupport::thread_count(), threads + 1); // the receive thread

    char second[] = "vk0;bS42"; // another name, so that the registry lets it through
    uint32_t dev2 = 99;
    EXPECT_EQ(PassThruOpen(second, &dev2), ERR_DEVICE_IN_USE);
    // The refused second open must also leave this exact error line in some device log.
    EXPECT_NE(all_logs().find(" E j1 open_ble > BLE busy: another device already connected\n"),
              std::string::npos);

    // The first link still works: a message goes out, a received one comes in.
    char fw[80], dll[80], api[80];
    EXPECT_EQ(PassThruReadVersion(dev, fw, dll, api), STATUS_NOERROR);
    EXPECT_STREQ(fw, "FW:1203;HW:00001A2B;SN:345");
    uint32_t chan = 0;
    ASSERT_EQ(PassThruConnect(dev, CAN, 0, 500000, &chan), STATUS_NOERROR);
    const std::vector<uint8_t> data = {0x00, 0x00, 0x07, 0xE0, 0x10, 0x0A, 1, 2, 3, 4, 5, 6};
    pt_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.ProtocolID = CAN;
    msg.DataSize = static_cast<uint32_t>(data.size());
    memcpy(msg.Data, data.data(), data.size());
    uint32_t count = 1;
    EXPECT_EQ(PassThruWriteMsgs(chan, &msg, &count, 100), STATUS_NOERROR);
    ASSERT_EQ(sim.vehicle().last_write.size(), 1u);
    EXPECT_EQ(sim.vehicle().last_write[0].data, data);
    vcisim::RxFrame frame;
    frame.protocol = CAN;
    frame.data = data;
    // inject_rx takes a 16-bit channel, so only the low half of chan is passed; for example, a
    // chan of 0x00010003 becomes 3.
    ASSERT_TRUE(sim.inject_rx(static_cast<uint16_t>(chan & 0xFFFF), frame));
    pt_msg_t got;
    count = 1;
    EXPECT_EQ(PassThruReadMsgs(chan, &got, &count, 500), STATUS_NOERROR);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::vector<uint8_t>(got.Data, got.Data + got.DataSize), data);

    EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
    // Closing sends command 0x55, the close command that the cancel tests arm, as the last request
    // the simulator sees.
    EXPECT_EQ(sim.requests().back().cmd, 0x55);
    // After the close, the receive thread has ended.
    EXPECT_EQ(testsupport::thread_count(), threads);
    // Every close starts the next open from a fresh layer.
    ASSERT_EQ(PassThruOpen(name, &dev), STATUS_NOERROR);
    EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
}

TEST_F(BleDevice, FailedOpensSayWhyAndLeaveNoThread) {
    struct Case {
        const char *name;
        const char *fault;
        const char *text;
    };
    // With no fault, the reset leaves no adapter at all; the other cases add an adapter and the
    // VCI and arm a single named fault. Each case then expects its own error text.
    for (const Case &c :
         {Case{"no adapter", nullptr, "BLE init failed: 10"},
          Case{"connect fails", "connect_fails", "BLE connect failed: 4"},
          Case{"notifications refused", "notify_refused", "BLE connect failed: 7"}}) {
        SCOPED_TRACE(c.name);
        testsupport::FakeBluez &bluez = testsupport::FakeBluez::get();
        // Resetting first keeps one case's adapter, VCI and faults from reaching the next.
        bluez.reset();
        if (c.fault) {
            bluez.set_fault(c.fault, 1);
            bluez.add_adapter();
            bluez.add_vci("N1234", "C0:FF:EE:00:12:34", addr, vcisim::VCI_TCP_PORT);
        }
        char name[] = "vk0;bN1234";
        uint32_t dev = 99;
        EXPECT_EQ(PassThruOpen(name, &dev), ERR_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(global_error(), c.text);
        // A failed open must not leave a receive thread running.
        EXPECT_EQ(testsupport::thread_count(), threads);
    }
}

TEST_F(BleDevice, SilentVciFailsTheOpenCommand) {
    vcisim::Fault silent;
    silent.kind = vcisim::Fault::NO_REPLY;
    // The simulator ignores command 0x54 here, so the open waits until it times out.
    sim.arm(0x54, silent);
    char name[] = "vk0;bN1234";
    uint32_t dev = 99;
    EXPECT_EQ(PassThruOpen(name, &dev), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(global_error(), testsupport::timed_out_text());
    EXPECT_EQ(testsupport::thread_count(), threads);
    sim.clear_faults();
    // Once the faults are cleared, a second open succeeds, which shows that the timed-out open
    // released what it held.
    ASSERT_EQ(PassThruOpen(name, &dev), STATUS_NOERROR); // the layer was let go
    EXPECT_EQ(PassThruClose(dev), STATUS_NOERROR);
}

TEST(BleNoBus, OpenWithoutASystemBusSaysSo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // libdbus reads the address once a process
    // The bus address is set only in the child, and the verdict comes back as the exit code, 0
    // when the open fails with "BLE init failed: 9".
    EXPECT_EXIT(
        {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
            char name[] = "vk0;bN1234";
            uint32_t dev = 99;
            bool ok = PassThruOpen(name, &dev) == ERR_DEVICE_NOT_CONNECTED &&
                      global_error() == "BLE init failed: 9";
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
