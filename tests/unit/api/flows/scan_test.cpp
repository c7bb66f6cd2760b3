// Device discovery: the four sources in order, probes, the 32-device cap, duplicates, the
// hand-out and its statuses, and a scan racing opens and closes. Every scan runs in a network
// namespace of its own (made inside the test namespace): 192.168.1.3 on lo, and 192.168.12.3
// behind a veth pair with nothing answering when a test asks for a silent address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/flows/device_open.h"
#include "api/flows/j2534_scan.h"
#include "api/registry.h"
#include "config/j2534_config.h"
#include "fake_bluez.h"
#include "link/transport/tcp.h"
#include "log/j2534_log.h"
#include "test_support.h"
#include "vci_sim.h"

using testsupport::FakeBluez;

namespace {

// True only when the shell command exits with status 0.
bool sh(const std::string &cmd) {
    return system(cmd.c_str()) == 0;
}

// Drains the current list by calling get_next_device until it returns any status other than
// STATUS_NOERROR. It reads whatever the list still holds from the current hand-out position.
std::vector<pt_device_t> hand_out_all() {
    std::vector<pt_device_t> all;
    pt_device_t d;
    while (get_next_device(&d) == STATUS_NOERROR)
        all.push_back(d);
    return all;
}

// Copies each DeviceName into a std::string so whole lists can be compared.
std::vector<std::string> names(const std::vector<pt_device_t> &devices) {
    std::vector<std::string> n;
    for (const pt_device_t &d : devices)
        n.push_back(d.DeviceName);
    return n;
}

} // namespace

// Before any scan in this process there is nothing to hand out (defined first: tests run in
// file order when the whole program runs at once).
TEST(ScanState, NothingToHandOutBeforeTheFirstScan) {
    pt_device_t d;
    EXPECT_EQ(get_next_device(&d), ERR_BUFFER_EMPTY);
    // A null output gives ERR_NULL_PARAMETER, a status distinct from the empty list.
    EXPECT_EQ(get_next_device(nullptr), ERR_NULL_PARAMETER);
}

TEST(ScanState, SignalLevelToQuality) {
    // The pairs sit on both sides of each band edge. Values of -50 and above give 100, -51 to -70
    // give 75, -71 to -85 give 50, and -86 to -100 give 25. Anything lower, down to the int8_t
    // minimum -128, gives 0.
    struct Case {
        int rssi;
        uint32_t quality;
    } cases[] = {{0, 100},  {-50, 100}, {-51, 75},  {-70, 75}, {-71, 50},
                 {-85, 50}, {-86, 25},  {-100, 25}, {-101, 0}, {-128, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(scan_signal_quality(static_cast<int8_t>(c.rssi)), c.quality) << c.rssi;
}

// Each test runs in a fresh network namespace with the default address on lo, slot 0's log in
// scanlog and an empty device list in the configuration. Teardown closes every slot.
class Scan : public ::testing::Test {
  protected:
    void SetUp() override {
        // Outside the test namespace, marked by J2534VK_NETNS=1, every Scan test is skipped before
        // any namespace or address is touched.
        if (!testsupport::in_test_netns()) GTEST_SKIP() << "scans run only in the test namespace";
        // The fake BlueZ first: its bus belongs to the namespace it started in.
        if (use_bluez) {
            // Without a running fake, the bus address is pointed at a path that does not exist, so
            // no real system bus is reached.
            FakeBluez &bluez = FakeBluez::get();
            if (bluez.running())
                bluez.reset(); // no adapter: BLE contributes nothing at once
            else
                setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        }
        // The namespace is new for every test, so addresses and any veth pair added by an earlier
        // test are gone.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        ASSERT_TRUE(sh("ip link set lo up && ip addr add 192.168.1.3/32 dev lo"));
        folder = testsupport::config_home() + "/scanlog";
        mkdir(folder.c_str(), 0755);
        // The log is opened after the namespace change, and its path is kept for log_lines.
        ASSERT_NE(log_dev_open(0, folder.c_str()), nullptr);
        char path[1100];
        log_dev_path(0, path, sizeof path);
        log_path = path;
        // An empty device list leaves only the default addresses to probe, unless a test writes
        // its own list.
        write_config(R"({"devices":[]})");
    }
    void TearDown() override {
        for (uint32_t i = 0; i < MAX_DEVICES; ++i)
            close_device(i);
        log_dev_close(0);
    }

    // 192.168.12.3 behind a veth pair: connects to it wait for an answer that never comes.
    void silent_default_address() {
        ASSERT_TRUE(sh("ip link add vks0 type veth peer name vks1 && "
                       "ip addr add 192.168.12.1/24 dev vks0 && ip link set vks0 up && "
                       "ip link set vks1 up"));
    }

    void write_config(const std::string &json) {
        // The configuration directory is created if missing, and the file is replaced whole.
        const char *dir = j2534_config_get_dir();
        ASSERT_NE(dir, nullptr);
        mkdir(dir, 0755);
        testsupport::write_file(j2534_config_get_path(), json);
    }

    // Config with one device per interface list given ('n' addresses).
    void config_with_addresses(const std::vector<std::string> &ips) {
        // Each device takes up to four addresses. Five addresses give device N0 with the first
        // four and device N4 with the fifth, since each sn comes from the first index of its
        // group.
        std::string json = R"({"devices":[)";
        for (size_t i = 0; i < ips.size(); i += 4) {
            if (i) json += ",";
            json += R"({"sn":"N)" + std::to_string(i) + R"(","interface":[)";
            for (size_t k = i; k < ips.size() && k < i + 4; ++k) {
                if (k > i) json += ",";
                json += R"({"type":"n","ip":")" + ips[k] + R"("})";
            }
            json += "]}";
        }
        write_config(json + "]}");
    }

    // The log's lines without time stamps.
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        for (const std::string &l : testsupport::split_lines(testsupport::read_file(log_path)))
            out.push_back(testsupport::strip_timestamp(l));
        return out;
    }
    bool logged(const std::string &line) {
        for (const std::string &l : log_lines())
            if (l == line) return true;
        return false;
    }

    uint32_t scan() {
        // A count of 99 shows the scan never wrote it. EXPECT rather than ASSERT lets the caller
        // go on checking.
        uint32_t count = 99;
        EXPECT_EQ(scan_device(&count), STATUS_NOERROR);
        return count;
    }

    // ScanNoBus clears this flag, so SetUp leaves the bus address and the fake alone.
    bool use_bluez = true;
    std::string folder, log_path;
    std::vector<std::unique_ptr<vcisim::Simulator>> sims;
};

class ScanNoBus : public Scan {
  protected:
    ScanNoBus() { use_bluez = false; }
};

TEST_F(Scan, DefaultAddressFoundAndHandedOutUntilTheListEnds) {
    testsupport::SilentListener vci("192.168.1.3", vcisim::VCI_TCP_PORT);
    ASSERT_TRUE(vci.listening());
    EXPECT_EQ(scan(), 1u);
    pt_device_t d;
    // The 0xAA fill makes any field the hand-out fails to set show up in the checks below.
    memset(&d, 0xAA, sizeof d);
    ASSERT_EQ(get_next_device(&d), STATUS_NOERROR);
    EXPECT_STREQ(d.DeviceName, "vk0;n192.168.1.3");
    EXPECT_EQ(d.DeviceAvailable, 1u);
    EXPECT_EQ(d.DeviceDLLFWStatus, 1u);
    EXPECT_EQ(d.DeviceConnectMedia, 2u);
    EXPECT_EQ(d.DeviceConnectSpeed, 0u);
    EXPECT_EQ(d.DeviceSignalQuality, 100u);
    EXPECT_EQ(d.DeviceSignalStrength, 100u);
    // Once the list is used up, every further call gives ERR_EXCEEDED_LIMIT. This differs from the
    // ERR_BUFFER_EMPTY of a scan that found nothing.
    EXPECT_EQ(get_next_device(&d), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(get_next_device(&d), ERR_EXCEEDED_LIMIT);
    // A NULL count changes nothing; a new scan starts the list again.
    EXPECT_EQ(scan_device(nullptr), ERR_NULL_PARAMETER);
    // The rejected scan kept the old list and its position.
    EXPECT_EQ(get_next_device(&d), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(scan(), 1u);
    EXPECT_EQ(get_next_device(&d), STATUS_NOERROR);
    EXPECT_TRUE(logged("I pt_scan tcp_probe: device found at 192.168.1.3"));
    EXPECT_TRUE(logged("I pt_scan add_found_device: added vk0;n192.168.1.3 (total: 1)"));
    EXPECT_TRUE(logged("D pt_scan get_next_device: returned device 1/1: vk0;n192.168.1.3"));
    EXPECT_TRUE(logged("D pt_scan get_next_device: ERR_EXCEEDED_LIMIT (all devices returned)"));
    EXPECT_TRUE(logged("E pt_scan scan_device: ERR_NULL_PARAMETER"));
}

TEST_F(Scan, NothingFoundIsAnEmptyList) {
    // Nothing listens on 192.168.1.3 and 192.168.12.3 has no route: both fail at once.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(scan(), 0u);
    // Both default addresses fail without waiting, so the whole scan stays well under the
    // two-second probe wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    pt_device_t d;
    EXPECT_EQ(get_next_device(&d), ERR_BUFFER_EMPTY);
    EXPECT_TRUE(logged("D pt_scan tcp_probe: socket error 111 for 192.168.1.3"));
    EXPECT_TRUE(logged("D pt_scan get_next_device: ERR_BUFFER_EMPTY (no devices found)"));
    EXPECT_TRUE(logged("I pt_scan scan_device: found 0 devices"));
}

TEST_F(Scan, SilentAddressCostsTheTwoSecondWaitAndNoMore) {
    silent_default_address();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(scan(), 0u);
    auto spent = std::chrono::steady_clock::now() - start;
    // The bounds allow 10 ms of slack below two seconds and 600 ms above, so no second wait fits
    // in this scan.
    EXPECT_GE(spent, std::chrono::milliseconds(1990));
    EXPECT_LT(spent, std::chrono::milliseconds(2600));
    EXPECT_TRUE(logged("D pt_scan tcp_probe: connect timeout for 192.168.12.3"));
}

TEST_F(Scan, ConfigurationAddressesAreProbedOnceBesideTheDefaults) {
    testsupport::SilentListener any("0.0.0.0", vcisim::VCI_TCP_PORT);
    ASSERT_TRUE(any.listening());
    write_config(R"({"devices":[
        {"sn":"N1","interface":[{"type":"b","device_name":"N1"},{"type":"n","ip":"127.0.0.7"},
                                {"type":"c","device_name":"/dev/ttyACM0"}]},
        {"sn":"N2","interface":[{"type":"n","ip":"192.168.1.3"},{"type":"n","ip":"127.0.0.7"},
                                {"type":"n","ip":"no-such-host.invalid"}]}]})");
    EXPECT_EQ(scan(), 2u);
    EXPECT_EQ(names(hand_out_all()),
              (std::vector<std::string>{"vk0;n127.0.0.7", "vk0;n192.168.1.3"}));
    EXPECT_TRUE(logged("I pt_scan scan_config_devices: checking 2 devices from config"));
    EXPECT_TRUE(logged("D pt_scan scan_config_devices: BLE device N1 (N1)"));
    EXPECT_TRUE(logged("D pt_scan scan_config_devices: already probed 127.0.0.7"));
    EXPECT_TRUE(logged("D pt_scan scan_default_ips: already probed 192.168.1.3"));
    EXPECT_TRUE(logged("E pt_dll tcp_probe: cannot resolve no-such-host.invalid"));
}

TEST_F(Scan, OpenDevicesListedFirstAsInUseAndNotProbed) {
    testsupport::SilentListener vci("192.168.1.3", vcisim::VCI_TCP_PORT);
    ASSERT_TRUE(vci.listening());
    sims.push_back(std::make_unique<vcisim::Simulator>());
    std::string addr = testsupport::unique_loopback();
    ASSERT_TRUE(sims.back()->start(addr));
    uint32_t id = 99;
    // The device is opened as vk3, yet it is listed below as vk0 with its address.
    ASSERT_EQ(open_device(("vk3;n" + addr).c_str(), &id), STATUS_NOERROR);
    // A serial device keeps its own letter, so the listed name opens the same link again.
    std::string port;
    int master = testsupport::open_pty(&port);
    ASSERT_GE(master, 0);
    sims.push_back(std::make_unique<vcisim::Simulator>());
    ASSERT_TRUE(sims.back()->serve_fd(master, "pty " + port));
    ASSERT_EQ(open_device(("vk0;c" + port).c_str(), &id), STATUS_NOERROR);
    // Putting the open device's address in the configuration shows that an open device is not
    // probed again.
    config_with_addresses({addr});
    // Two open devices plus the default address make three.
    EXPECT_EQ(scan(), 3u);
    std::vector<pt_device_t> all = hand_out_all();
    EXPECT_EQ(names(all),
              (std::vector<std::string>{"vk0;n" + addr, "vk0;c" + port, "vk0;n192.168.1.3"}));
    ASSERT_EQ(all.size(), 3u);
    for (int i : {0, 1}) {
        // Open devices are reported with DeviceAvailable 2, while probed ones report 1.
        EXPECT_EQ(all[i].DeviceAvailable, 2u);
        EXPECT_EQ(all[i].DeviceConnectMedia, 2u);
    }
    EXPECT_EQ(all[2].DeviceAvailable, 1u);
    EXPECT_TRUE(logged("D pt_scan scan_config_devices: already probed " + addr));
    EXPECT_FALSE(logged("I pt_scan tcp_probe: device found at " + addr));
}

TEST_F(Scan, ThirtyTwoDevicesAtMost) {
    testsupport::SilentListener any("0.0.0.0", vcisim::VCI_TCP_PORT);
    ASSERT_TRUE(any.listening());
    std::vector<std::string> ips;
    for (int i = 1; i <= 33; ++i)
        ips.push_back("127.0.0." + std::to_string(i));
    config_with_addresses(ips);
    // Thirty-three configured addresses, each answering, stop at 32, kept in configuration order.
    EXPECT_EQ(scan(), 32u);
    std::vector<pt_device_t> all = hand_out_all();
    ASSERT_EQ(all.size(), 32u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(std::string(all[i].DeviceName), "vk0;n" + ips[i]);
        EXPECT_EQ(all[i].DeviceAvailable, 1u);
        EXPECT_EQ(all[i].DeviceSignalQuality, 100u);
    }
    // The 33rd configured address and the default one are both dropped.
    int warnings = 0;
    for (const std::string &l : log_lines())
        warnings += l == "W pt_scan add_found_device: max devices reached";
    EXPECT_EQ(warnings, 2);
}

TEST_F(Scan, BleDevicesComeLastWithTheirSignal) {
    FakeBluez &bluez = FakeBluez::get();
    // Without the fake BlueZ there is no adapter to add, so the test is skipped.
    if (!bluez.running()) GTEST_SKIP() << "no simulated BlueZ here";
    bluez.add_adapter();
    bluez.add_vci("N1234", "C0:FF:EE:00:00:01");
    bluez.add_vci("Phone", "C0:FF:EE:00:00:02");
    bluez.add_vci("S42", "C0:FF:EE:00:00:03");
    testsupport::SilentListener vci("192.168.1.3", vcisim::VCI_TCP_PORT);
    ASSERT_TRUE(vci.listening());
    silent_default_address();
    write_config(R"({"devices":[{"sn":"A","interface":[{"type":"n","ip":"127.0.0.9"}]}]})");
    testsupport::SilentListener configured("127.0.0.9", vcisim::VCI_TCP_PORT);
    ASSERT_TRUE(configured.listening());
    // The count is one configured device, one default device and two BLE devices. The silent
    // second default address adds its two-second wait but no device.
    EXPECT_EQ(scan(), 4u);
    std::vector<pt_device_t> all = hand_out_all();
    // "Phone" is advertised but not listed. Only N1234 and S42 come back, and they follow every
    // TCP device.
    EXPECT_EQ(names(all), (std::vector<std::string>{"vk0;n127.0.0.9", "vk0;n192.168.1.3",
                                                    "vk0;bN1234", "vk0;bS42"}));
    ASSERT_EQ(all.size(), 4u);
    // BLE devices report DeviceConnectMedia 1, where TCP devices report 2.
    EXPECT_EQ(all[2].DeviceConnectMedia, 1u);
    EXPECT_EQ(all[2].DeviceSignalQuality, 50u); // the fake reports -79 dBm
    EXPECT_EQ(all[2].DeviceSignalStrength, 50u);
    EXPECT_TRUE(logged("I pt_scan scan_ble_devices: starting Linux BLE scan"));
    EXPECT_TRUE(logged("I pt_scan scan_ble_devices: found 2 BLE devices"));
    // Source order in the log.
    std::vector<std::string> order = {
        "I pt_scan scan_device: starting scan",
        "I pt_scan scan_opened_devices: checking 16 slots",
        "I pt_scan scan_config_devices: checking 1 devices from config",
        "I pt_scan scan_default_ips: checking 2 default IPs",
        "D pt_scan tcp_probe: connect timeout for 192.168.12.3",
        "I pt_scan scan_ble_devices: starting Linux BLE scan",
        "I pt_scan scan_device: found 4 devices"};
    // This is a subsequence check: `at` moves on only when the next expected line is seen. Every
    // expected line must appear, in this order, with other lines allowed between them.
    size_t at = 0;
    for (const std::string &l : log_lines())
        if (at < order.size() && l == order[at]) ++at;
    EXPECT_EQ(at, order.size()) << "missing or out of order: " << order[at];
}

TEST_F(ScanNoBus, BleAddsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // libdbus reads the address once a process
    // The scan runs in a child process, where the bus address is set before libdbus first reads
    // it. The child exits 0 only if the status, the zero count and the log line all hold.
    EXPECT_EXIT(
        {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
            uint32_t count = 99;
            int32_t status = scan_device(&count);
            exit(status == STATUS_NOERROR && count == 0 &&
                         logged("I pt_scan scan_ble_devices: found 0 BLE devices")
                     ? 0
                     : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Scan, ScanRacingOpensAndClosesOnOtherThreads) {
    testsupport::SilentListener vci("192.168.1.3", vcisim::VCI_TCP_PORT);
    ASSERT_TRUE(vci.listening());
    std::vector<std::string> addrs;
    // Two simulators that the opener threads open and close while the scans run.
    for (int i = 0; i < 2; ++i) {
        sims.push_back(std::make_unique<vcisim::Simulator>());
        addrs.push_back(testsupport::unique_loopback());
        ASSERT_TRUE(sims.back()->start(addrs.back()));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> openers;
    for (const std::string &a : addrs) {
        // Each thread captures its address by value and loops until stop is set, closing every
        // device it managed to open.
        openers.emplace_back([&stop, a] {
            while (!stop.load()) {
                uint32_t id = 0;
                if (open_device(("vk0;n" + a).c_str(), &id) == STATUS_NOERROR) close_device(id);
            }
        });
    }
    for (int i = 0; i < 10; ++i) {
        uint32_t count = scan();
        // The default address is always found. The simulators are not in the configuration, so
        // they appear only while an opener has them open, which keeps the count between 1 and 3.
        EXPECT_GE(count, 1u);
        EXPECT_LE(count, 3u);
        std::vector<pt_device_t> all = hand_out_all();
        // The hand-out must match the count of the same scan even while opens and closes go on.
        EXPECT_EQ(all.size(), count);
        // Only the default address is reported as probed; any other name must be an open device.
        for (const pt_device_t &d : all)
            EXPECT_EQ(d.DeviceAvailable, std::string(d.DeviceName) == "vk0;n192.168.1.3" ? 1u : 2u)
                << d.DeviceName;
    }
    // The threads are stopped and joined before the test ends, so no open outlives the fixture's
    // teardown.
    stop = true;
    for (std::thread &t : openers)
        t.join();
}
