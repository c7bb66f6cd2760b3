// The BLE link: one VCI per process, its notifications fed to the parser of the link that
// opened it, which the layer hands back with each one.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <j2534vk/j2534vk.h>

#include "common/link_kinds.h"
#include "link/transport/link_host.h"
#include "link/transport/transport.h"
#include "log/j2534_log.h"
#include "platform/ble.h"
#include "platform/sys_error.h"

namespace {

constexpr uint32_t SEARCH_EXTRA_MS = 3000;
constexpr uint32_t POLL_MS = 5;
constexpr uint32_t RECONNECT_CHECK_MS = 500;

// Set while a link holds the process's BLE layer, from its claim at open until the layer is
// torn down again. No other open may touch the layer while it is held.
std::atomic<bool> g_ble_claimed{false};

// Runs on the BLE receive thread with the link given at open.
void ble_data_callback(void *link, const uint8_t *data, uint16_t len) {
    static_cast<LinkHost *>(link)->add_reciv_buffer(data, len);
}

// Tears the layer down, then lets another link claim it. The callback goes first: no
// notification may reach this link once the layer is let go.
void release_ble() {
    ble_set_data_callback(nullptr, nullptr);
    ble_close();
    ble_deinit();
    g_ble_claimed.store(false);
}

// The process's BLE connection, held from the open's claim until close. Bytes arrive by
// notification, so a read only waits a little for the parser to finish.
class BleTransport : public Transport {
  public:
    ~BleTransport() override { close(); }

    bool is_open() const override { return held_.load() && ble_get_state() == BLE_STATE_READY; }

    bool write(const uint8_t *frame, uint32_t len, Deadline, SysError *why) override {
        int r = ble_write(frame, static_cast<uint16_t>(len));
        if (r == BLE_OK) return true;
        why->set(r, "BLE write failed: %d", r);
        return false;
    }

    int read(uint8_t *, uint32_t, Deadline deadline, SysError *why) override {
        if (!is_open()) {
            why->set_system(sys_err_conn_reset());
            return IO_GONE;
        }
        uint32_t left = deadline.left();
        std::this_thread::sleep_for(std::chrono::milliseconds(left < POLL_MS ? left : POLL_MS));
        return IO_NOTHING;
    }

    void close() override {
        if (held_.exchange(false)) release_ble();
    }

  private:
    std::atomic<bool> held_{true};
};

// Where the layer may reconnect after pairing, an unanswered first open command waits for the
// layer to be ready again and sends the command once more.
bool retry_after_reconnect(LinkHost &link, Transport &, const char *, int retry) {
    uint32_t checks = ble_reconnect_checks();
    if (retry > 1 || checks == 0) return false;
    link.log('W', "open_ble not ready, waiting for BLE reconnect...\n");
    for (uint32_t i = 1; i <= checks; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(RECONNECT_CHECK_MS));
        if (ble_get_state() != BLE_STATE_READY) continue;
        link.log('I', "open_ble BLE reconnected after %dms\n",
                 static_cast<int>(i * RECONNECT_CHECK_MS));
        return true;
    }
    return false;
}

const LinkParams BLE_LINK = {
    DEV_TYPE_BLUETOOTH_MAC, "close_ble", retry_after_reconnect, nullptr, nullptr, false};

} // namespace

int32_t open_ble_link(LinkHost &link, const char *address, int slot) {
    link.set_params(BLE_LINK);
    char tag[16];
    snprintf(tag, sizeof tag, "j%i", slot);
    link.set_tag(tag);
    auto refuse = [&](const char *text) {
        link.store_last_error(text, false);
        link.log('E', "open_ble > %s\n", text);
        return ERR_DEVICE_NOT_CONNECTED;
    };
    if (!ble_supported()) return refuse("BLE not supported on this platform");
    bool none = false;
    if (!g_ble_claimed.compare_exchange_strong(none, true)) {
        refuse("BLE busy: another device already connected");
        return ERR_DEVICE_IN_USE;
    }
    char text[64];
    int r = ble_init();
    if (r != BLE_OK) {
        g_ble_claimed.store(false); // nothing of the layer was taken
        snprintf(text, sizeof text, "BLE init failed: %d", r);
        return refuse(text);
    }
    ble_set_data_callback(ble_data_callback, &link);
    link.log('I', "open_ble connecting to device: %s\n", address);
    r = ble_open(address, link.default_timeout() + SEARCH_EXTRA_MS);
    if (r != BLE_OK) {
        release_ble();
        snprintf(text, sizeof text, "BLE connect failed: %d", r);
        return refuse(text);
    }
    uint32_t elapsed = 0;
    int32_t status =
        link.start_session(std::make_unique<BleTransport>(), BLE_LINK, address, slot, &elapsed);
    if (status != STATUS_NOERROR) {
        char reason[LAST_ERROR_SIZE];
        link.copy_last_error(reason, sizeof reason);
        link.log('E', "open_ble cmd failed > %s %ums\n", reason, elapsed);
        return status;
    }
    link.log('I', "open_ble %s > ok %ums\n", address, elapsed);
    return STATUS_NOERROR;
}
