// The BLE layer against the simulated BlueZ: every result code from its cause, name matching,
// write chunks, notifications, the device scan, and no receive thread left behind.
#include "platform/ble.h"

#include "fake_bluez.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testsupport::FakeBluez;
using testsupport::thread_count;
using Bytes = std::vector<uint8_t>;

namespace {

// What the data callback received, one entry per call.
std::mutex g_received_mutex;
// Guarded by g_received_mutex because the data callback can fire while the test thread is polling;
// received() copies the list under the same lock.
std::vector<Bytes> g_received;

// The context is the list to append to.
void record(void *context, const uint8_t *data, uint16_t len) {
    std::lock_guard<std::mutex> lock(g_received_mutex);
    static_cast<std::vector<Bytes> *>(context)->emplace_back(data, data + len);
}

// A connect report adds two entries (state, then error) and a write report adds one, so tests
// compare against short literals such as {BLE_STATE_READY, 0}.
std::vector<int> g_told; // connect callback: state, error; write callback: result

void told_connect(int state, int error) {
    g_told.push_back(state);
    g_told.push_back(error);
}

void told_write(int result) {
    g_told.push_back(result);
}

std::vector<Bytes> received() {
    std::lock_guard<std::mutex> lock(g_received_mutex);
    return g_received;
}

// SetUp skips the test when the simulated stack is absent, resets it and records the baseline
// thread count. TearDown shuts the layer down, clears both callbacks and restores the resolve wait
// before checking that the count is back to that baseline.
class BleLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!bluez.running()) GTEST_SKIP() << "no simulated BLE stack";
        bluez.reset();
        // A sanitizer starts a helper thread with the first thread; have it before counting.
        std::thread([] {}).join();
        // The baseline is taken after the warm-up thread has joined, so a sanitizer helper thread
        // is already included in it.
        threads = thread_count();
        std::lock_guard<std::mutex> lock(g_received_mutex);
        g_received.clear();
        g_told.clear();
    }
    void TearDown() override {
        // Deinit runs before the thread count is compared, so any thread the layer still owns has
        // to be gone by then.
        ble_deinit();
        ble_set_connect_callback(nullptr);
        ble_set_write_callback(nullptr);
        // Restores the default that EveryOpenFailureFromItsCause lowers to 300 ms.
        ble_set_resolve_wait_ms(60000);
        EXPECT_EQ(thread_count(), threads) << "a thread was left behind";
    }
    // One powered adapter and the VCI N1234 without a simulator behind it.
    void one_vci() {
        bluez.add_adapter();
        device = bluez.add_vci("N1234", "C0:FF:EE:00:12:34");
    }
    // Returns the open result so callers can ASSERT on it; only init is checked here.
    int open_ready() {
        EXPECT_EQ(ble_init(), BLE_OK);
        return ble_open("N1234", 500);
    }

    FakeBluez &bluez = FakeBluez::get();
    std::string device;
    int threads = 0;
};

// Each case rebuilds the fake from nothing and expects specific init and open codes. Every failure
// must return within 2 s, leave the layer idle with no device name, and leave no extra thread.
TEST_F(BleLayer, EveryOpenFailureFromItsCause) {
    struct Case {
        const char *name;
        std::function<void(FakeBluez &)> setup;
        int init, open;
    };
    auto adapter = [](FakeBluez &b) { b.add_adapter(); };
    auto vci = [](FakeBluez &b) {
        b.add_adapter();
        b.add_vci("N1234", "C0:FF:EE:00:12:34");
    };
    // Switches the mock's failure on, then adds the VCI.
    auto with = [vci](const char *fault) {
        return [vci, fault](FakeBluez &b) {
            b.set_fault(fault, 1);
            vci(b);
        };
    };
    std::vector<Case> cases = {
        {"no adapter", [](FakeBluez &) {}, BLE_ERR_NO_ADAPTER, BLE_ERR_NOT_INITIALISED},
        {"adapter off",
         [vci](FakeBluez &b) {
             vci(b);
             b.set_powered("hci0", false);
         },
         BLE_OK, BLE_ERR_NOT_POWERED},
        {"discovery fails", with("discovery_fails"), BLE_OK, BLE_ERR_BUS},
        {"never appears",
         [adapter](FakeBluez &b) {
             adapter(b);
             // "XN1234" contains "N1234" but does not start with it, so the open finds nothing.
             b.add_vci("XN1234", "C0:FF:EE:00:00:01");
         },
         BLE_OK, BLE_ERR_NOT_FOUND},
        {"connect fails", with("connect_fails"), BLE_OK, BLE_ERR_CONNECT},
        {"never resolves", with("never_resolves"), BLE_OK, BLE_ERR_NOT_RESOLVED},
        {"no write characteristic", with("no_tx"), BLE_OK, BLE_ERR_CHARACTERISTICS},
        {"notifications refused", with("notify_refused"), BLE_OK, BLE_ERR_CHARACTERISTICS},
    };
    // A short resolve wait lets the "never resolves" case fail well inside the 2 s bound.
    ble_set_resolve_wait_ms(300);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bluez.reset();
        c.setup(bluez);
        EXPECT_EQ(ble_init(), c.init);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ble_open("N1234", 300), c.open);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        EXPECT_EQ(ble_get_state(), BLE_STATE_IDLE);
        // The buffer starts as "x", so the empty-string check shows that the failed call actively
        // cleared it.
        char name[64] = "x";
        EXPECT_EQ(ble_get_device_name(name, sizeof name), BLE_ERR_NOT_CONNECTED);
        EXPECT_STREQ(name, "");
        EXPECT_EQ(thread_count(), threads);
        ble_deinit();
    }
}

// Before init, open reports not initialised, write reports not connected, close is a harmless OK
// and the adapter reads as unpowered. A second init also returns OK.
TEST_F(BleLayer, CallsOutOfOrder) {
    uint8_t byte = 0;
    EXPECT_EQ(ble_open("N1234", 100), BLE_ERR_NOT_INITIALISED);
    EXPECT_EQ(ble_write(&byte, 1), BLE_ERR_NOT_CONNECTED);
    EXPECT_EQ(ble_close(), BLE_OK);
    EXPECT_FALSE(ble_is_powered());
    one_vci();
    EXPECT_EQ(ble_init(), BLE_OK);
    EXPECT_EQ(ble_init(), BLE_OK);
    EXPECT_TRUE(ble_is_powered());
    EXPECT_EQ(ble_write(&byte, 1), BLE_ERR_NOT_CONNECTED);
    EXPECT_EQ(ble_close(), BLE_OK);
}

// Runs in a child process that points the system bus at a path that does not exist. The child
// exits 0 only if init returns BLE_ERR_BUS and stays idle, and stderr must carry the connect
// message.
TEST(BleNoBus, InitFailsCleanlyWithoutASystemBus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // libdbus reads the address once a process
    EXPECT_EXIT(
        {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
            int r = ble_init();
            exit(r == BLE_ERR_BUS && ble_get_state() == BLE_STATE_IDLE ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "BLE Linux: Failed to connect to system bus: ");
}

TEST_F(BleLayer, NamePrefixMatchesTheStartOfTheName) {
    bluez.add_adapter();
    bluez.add_vci("XN123", "C0:FF:EE:00:00:01");
    bluez.add_vci("N1234", "C0:FF:EE:00:00:02");
    ASSERT_EQ(ble_init(), BLE_OK);
    ble_set_connect_callback(told_connect);
    // "N123" is a prefix of "N1234" but not of "XN123", so only the second device can be chosen.
    ASSERT_EQ(ble_open("N123", 500), BLE_OK);
    EXPECT_EQ(g_told, (std::vector<int>{BLE_STATE_READY, 0}));
    EXPECT_EQ(ble_get_state(), BLE_STATE_READY);
    char name[64];
    EXPECT_EQ(ble_get_device_name(name, sizeof name), BLE_OK);
    EXPECT_STREQ(name, "N1234");
    // A size of 3 holds two characters plus the terminator, so "N1234" truncates to "N1" and the
    // call still succeeds.
    EXPECT_EQ(ble_get_device_name(name, 3), BLE_OK);
    EXPECT_STREQ(name, "N1");
    EXPECT_EQ(ble_close(), BLE_OK);
    EXPECT_EQ(ble_get_state(), BLE_STATE_IDLE);
    EXPECT_EQ(thread_count(), threads);
}

TEST_F(BleLayer, WritesGoInChunksOfTheMtuLessThree) {
    struct Case {
        int mtu;
        uint16_t len;
        std::vector<size_t> chunks;
    };
    // Chunk size is MTU minus three: 247 gives 244 + 156 = 400. With MTU 0, 400 bytes split as 182
    // + 182 + 36. MTU 3 would leave no payload and is expected to use the same 182-byte size. A
    // zero-length write sends nothing and still returns OK.
    for (const Case &c : {Case{247, 400, {244, 156}}, Case{0, 400, {182, 182, 36}},
                          Case{3, 200, {182, 18}}, Case{0, 0, {}}}) {
        SCOPED_TRACE(c.mtu);
        bluez.reset();
        bluez.set_fault("mtu", c.mtu);
        one_vci();
        ASSERT_EQ(open_ready(), BLE_OK);
        // Numbering the bytes makes the joined comparison catch a chunk that was dropped, repeated
        // or reordered.
        Bytes data(c.len);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i);
        EXPECT_EQ(ble_write(data.data(), c.len), BLE_OK);
        std::vector<Bytes> written = bluez.take_written();
        std::vector<size_t> sizes;
        Bytes joined;
        for (const Bytes &w : written) {
            sizes.push_back(w.size());
            joined.insert(joined.end(), w.begin(), w.end());
        }
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(joined, data);
        ble_deinit();
    }
}

TEST_F(BleLayer, FailedChunkEndsTheWriteAndKeepsTheLink) {
    one_vci();
    ASSERT_EQ(open_ready(), BLE_OK);
    ble_set_write_callback(told_write);
    // The second chunk fails. Only the first reaches the fake, the link stays READY and the write
    // callback is not told. A later successful write reports 0.
    bluez.set_fault("write_fails_at", 2);
    Bytes data(400, 0x11);
    EXPECT_EQ(ble_write(data.data(), 400), BLE_ERR_WRITE);
    EXPECT_EQ(bluez.take_written().size(), 1u); // the chunk before went out
    EXPECT_EQ(ble_get_state(), BLE_STATE_READY);
    EXPECT_TRUE(g_told.empty());
    EXPECT_EQ(ble_write(data.data(), 10), BLE_OK);
    EXPECT_EQ(g_told, std::vector<int>{0});
}

// Only BlueZ's own notifications count: one that another client of the bus emits with the
// characteristic's path is forged and ignored.
TEST_F(BleLayer, NotificationsReachTheCallbackButEmptyOrForgedOnesDoNot) {
    one_vci();
    ble_set_data_callback(record, &g_received);
    ASSERT_EQ(open_ready(), BLE_OK);
    // The empty notification, the forged one and the one on another characteristic must all be
    // dropped; only {1, 2, 3} and {4} should arrive.
    bluez.notify(FakeBluez::rx_path(device), {});
    bluez.forge_notify(FakeBluez::rx_path(device), {0x55, 0x49, 0x02, 0x20, 0x00, 0x00, 0x00});
    bluez.notify(FakeBluez::rx_path(device), {1, 2, 3});
    bluez.notify(device + "/service0010/char0014", {9}); // not the notify characteristic
    bluez.notify(FakeBluez::rx_path(device), {4});
    // Wait for the two expected entries, then 50 ms more, so an unwanted late delivery would still
    // show up in the comparison.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (received().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(received(), (std::vector<Bytes>{{1, 2, 3}, {4}}));
    ble_set_data_callback(nullptr, nullptr);
}

TEST_F(BleLayer, ScanListsEachVciOnceAndNoMoreThanAsked) {
    bluez.add_adapter();
    bluez.add_vci("N1234", "C0:FF:EE:00:00:01");
    bluez.add_vci("Phone", "C0:FF:EE:00:00:02");
    bluez.add_vci("XN123", "C0:FF:EE:00:00:03");
    bluez.add_vci("S42", "C0:FF:EE:00:00:04");
    ble_scan_entry_t entries[4];
    // Only N1234 and S42 pass the name check; Phone and XN123 are skipped. Unused slots are left
    // with an empty name, as entries[2] shows.
    EXPECT_EQ(ble_scan_devices(entries, 4, 450), 2u);
    EXPECT_STREQ(entries[0].name, "N1234");
    EXPECT_EQ(entries[0].rssi, -79);
    EXPECT_STREQ(entries[1].name, "S42");
    EXPECT_STREQ(entries[2].name, "");
    // A limit of 1 keeps only the first match, and a limit of 0 returns 0.
    EXPECT_EQ(ble_scan_devices(entries, 1, 450), 1u);
    EXPECT_STREQ(entries[0].name, "N1234");
    EXPECT_EQ(ble_scan_devices(entries, 0, 450), 0u);
    // Borrowing the open link's connection works the same.
    ASSERT_EQ(ble_init(), BLE_OK);
    // With the layer initialised, a zero-length scan still reports both devices the fake already
    // knows.
    EXPECT_EQ(ble_scan_devices(entries, 4, 0), 2u);
    bluez.reset();
    ble_deinit();
    // After the reset removes the adapter, the scan finds nothing.
    EXPECT_EQ(ble_scan_devices(entries, 4, 0), 0u); // no adapter
}

TEST(BleNames, AdvertisedNameOfAVci) {
    // Accepted here: one capital from N, S, X or C followed only by digits. A lone letter, a
    // lowercase or other first letter, a trailing letter, an extra leading letter, empty text and
    // null are all rejected.
    for (const char *yes : {"N1", "S42", "X1234567", "C7"})
        EXPECT_TRUE(is_velkaro_device_name(yes)) << yes;
    for (const char *no : {"N", "n123", "N12A", "", "A123", "XN123"})
        EXPECT_FALSE(is_velkaro_device_name(no)) << no;
    EXPECT_FALSE(is_velkaro_device_name(nullptr));
}

} // namespace
