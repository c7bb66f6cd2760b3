// The BLE link object over the simulated BlueZ: its lines, a failing write, and a link that
// is dropped without a close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/link_kinds.h"
#include "link_fixture.h"
#include "platform/ble.h"

class BleLink : public LinkFixture {
  protected:
    Link kind() const override { return Link::BLE; }
};

TEST_F(BleLink, OpensWithItsLinesAndClosesTheLayer) {
    std::thread([] {}).join(); // a sanitizer's helper thread, started with the first thread
    int threads = testsupport::thread_count();
    open_link();
    EXPECT_EQ(com->default_timeout(), 1000u);
    EXPECT_STREQ(com->log_tag(), "j0");
    EXPECT_TRUE(logged("I j0 open_ble connecting to device: N1234"));
    EXPECT_TRUE(logged_prefix("I j0 open_ble N1234 > ok "));
    EXPECT_EQ(ble_get_state(), BLE_STATE_READY);
    EXPECT_EQ(com->dev_close(), STATUS_NOERROR);
    EXPECT_EQ(last_cmd(), 0x55);
    EXPECT_TRUE(logged_prefix("I j0 close_ble > ok "));
    EXPECT_EQ(ble_get_state(), BLE_STATE_IDLE);
    EXPECT_EQ(testsupport::thread_count(), threads);
    // Closed again, it sends nothing and writes the 0 ms line.
    sim.clear_requests();
    EXPECT_EQ(com->dev_close(), STATUS_NOERROR);
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_TRUE(logged("I j0 close_ble > ok 0ms"));
}

TEST_F(BleLink, FailedWriteFailsTheExchangeWithItsReason) {
    open_link();
    testsupport::FakeBluez::get().set_fault("write_fails_at", 1);
    uint8_t resp[64];
    uint32_t len = sizeof resp, elapsed = 0;
    EXPECT_EQ(com->send_command(0x49, nullptr, 0, resp, &len, 1000, &elapsed),
              ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(last_error(), "BLE write failed: 8");
    len = sizeof resp;
    EXPECT_EQ(com->send_command(0x49, nullptr, 0, resp, &len, 1000, &elapsed), STATUS_NOERROR);
}

TEST_F(BleLink, DroppedLinkLetsGoOfTheConnection) {
    open_link();
    com.reset(); // as at unload: no close command, but the receive thread must not outlive it
    EXPECT_EQ(ble_get_state(), BLE_STATE_IDLE);
    open_link(); // and the next link is not refused as busy
}

// Where the layer may reconnect after pairing, an unanswered first open command makes the link
// wait for the layer to be ready and send it once more; a second silence fails the open.
TEST_F(BleLink, UnansweredOpenWaitsForTheReconnectAndAsksOnceMore) {
    struct Case {
        int silent_opens;
        int32_t status;
    } cases[] = {{1, STATUS_NOERROR}, {2, ERR_DEVICE_NOT_CONNECTED}};
    ble_set_reconnect_checks(2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.silent_opens);
        vcisim::Fault silent;
        silent.kind = vcisim::Fault::NO_REPLY;
        silent.count = c.silent_opens;
        sim.arm(J2534_CMD_OPEN, silent);
        sim.clear_requests();
        com = std::make_unique<J2534_com>();
        EXPECT_EQ(com->dev_open(DEV_TYPE_BLUETOOTH_MAC, BLE_VCI_NAME, 0), c.status);
        EXPECT_EQ(sim.requests().size(), 2u);
        EXPECT_TRUE(logged("W j0 open_ble not ready, waiting for BLE reconnect..."));
        EXPECT_TRUE(logged("I j0 open_ble BLE reconnected after 500ms"));
        EXPECT_EQ(com->dev_close(), STATUS_NOERROR);
        EXPECT_EQ(ble_get_state(), BLE_STATE_IDLE);
    }
    EXPECT_TRUE(logged_prefix("I j0 open_ble N1234 > ok "));
    EXPECT_TRUE(logged_prefix("E j0 open_ble cmd failed > "));
    ble_set_reconnect_checks(0);
}

// Two threads open BLE at once, each trying again while the layer is busy, and whichever gets
// it first has its open command refused. The one-link claim is held until the failing open has
// torn the layer down, so the other open never takes the layer from under it: it opens once
// the layer is free. Twenty rounds.
TEST_F(BleLink, ConcurrentOpensWhileOneFailsDoNotCollide) {
    auto open_when_free = [](std::unique_ptr<J2534_com> &link, int slot) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int32_t status;
        do {
            link = std::make_unique<J2534_com>();
            status = link->dev_open(DEV_TYPE_BLUETOOTH_MAC, BLE_VCI_NAME, slot);
        } while (status == ERR_DEVICE_IN_USE && std::chrono::steady_clock::now() < until);
        return status;
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        sim.arm(J2534_CMD_OPEN, status(ERR_FAILED));
        std::unique_ptr<J2534_com> first, second;
        int32_t a = 0;
        std::thread other([&] { a = open_when_free(first, 0); });
        int32_t b = open_when_free(second, 1);
        other.join();
        EXPECT_EQ(std::min(a, b), STATUS_NOERROR);
        EXPECT_EQ(std::max(a, b), ERR_FAILED);
        (a == STATUS_NOERROR ? first : second)->dev_close();
    }
    EXPECT_EQ(ble_get_state(), BLE_STATE_IDLE);
}
