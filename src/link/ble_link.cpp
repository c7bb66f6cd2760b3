// The BLE link: one VCI per process, its notifications fed to the owning link's parser.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "link/j2534_com.h"
#include "log/j2534_log.h"
#include "platform/ble.h"

namespace {

constexpr uint32_t SEARCH_EXTRA_MS = 3000;
constexpr uint32_t POLL_MS = 5;
constexpr uint32_t RECONNECT_CHECK_MS = 500;

// The link that owns the process's BLE connection, or none.
std::atomic<J2534_com *> g_ble_com_instance{nullptr};

// Runs on the BLE receive thread.
void ble_data_callback(const uint8_t *data, uint16_t len) {
    if (J2534_com *com = g_ble_com_instance.load()) com->add_reciv_buffer(data, len);
}

// The process's BLE connection while this link owns it. Bytes arrive by notification, so a
// read only waits a little for the parser to finish.
class BleTransport : public Transport {
  public:
    explicit BleTransport(const J2534_com *owner) : owner_(owner) {}

    bool is_open() const override {
        return g_ble_com_instance.load() == owner_ && ble_get_state() == BLE_STATE_READY;
    }

    bool write(const uint8_t *frame, uint32_t len, uint32_t, char *why, size_t why_size) override {
        int r = ble_write(frame, static_cast<uint16_t>(len));
        if (r == BLE_OK) return true;
        snprintf(why, why_size, "BLE write failed: %d", r);
        return false;
    }

    int read(uint8_t *, uint32_t, uint32_t wait_ms) override {
        if (!is_open()) return IO_GONE;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(wait_ms < POLL_MS ? wait_ms : POLL_MS));
        return IO_NOTHING;
    }

    // The link's close releases the connection itself (close_ble).
    void close() override {}

  private:
    const J2534_com *owner_;
};

} // namespace

// Opening runs in a fixed order: claim the process-wide slot, initialise BLE, set the callback,
// connect, attach the transport and send the open command. Each failure after the claim undoes the
// earlier steps in reverse and then clears the slot.
int32_t J2534_com::open_ble_mac(const char *address, int slot) {
    snprintf(tag, sizeof tag, "j%i", slot);
    // Records the text as the last error and logs it. The value it returns is
    // ERR_DEVICE_NOT_CONNECTED.
    auto refuse = [&](const char *text) {
        store_last_error(text, false);
        log('E', "open_ble > %s\n", text);
        return ERR_DEVICE_NOT_CONNECTED;
    };
    if (!ble_supported()) return refuse("BLE not supported on this platform");
    J2534_com *none = nullptr;
    // Only a null slot is swapped for this link, so a second link fails here. It returns
    // ERR_DEVICE_IN_USE rather than the lambda's value.
    if (!g_ble_com_instance.compare_exchange_strong(none, this)) {
        refuse("BLE busy: another device already connected");
        return ERR_DEVICE_IN_USE;
    }
    char text[64];
    int r = ble_init();
    if (r != BLE_OK) {
        g_ble_com_instance.store(nullptr);
        snprintf(text, sizeof text, "BLE init failed: %d", r);
        return refuse(text);
    }
    // The callback is set before connecting, so notifications that arrive right after the
    // connection already reach a parser.
    ble_set_data_callback(ble_data_callback);
    log('I', "open_ble connecting to device: %s\n", address);
    r = ble_open(address, timeout_ms + SEARCH_EXTRA_MS);
    if (r != BLE_OK) {
        g_ble_com_instance.store(nullptr);
        ble_deinit();
        snprintf(text, sizeof text, "BLE connect failed: %d", r);
        return refuse(text);
    }
    // The transport must be attached before session_command, because the open command travels
    // through it.
    attach(DEV_TYPE_BLUETOOTH_MAC, std::make_unique<BleTransport>(this));
    uint32_t elapsed = 0;
    int32_t status = session_command(J2534_CMD_OPEN, &elapsed);
    // A lost connection is waited for only when the platform reports at least one reconnect check.
    if (status == ERR_DEVICE_NOT_CONNECTED && ble_reconnect_checks() > 0)
        status = open_after_reconnect(&elapsed);
    if (status != STATUS_NOERROR) {
        g_ble_com_instance.store(nullptr);
        ble_close();
        ble_deinit();
        log('E', "open_ble cmd failed > %s %ums\n", reason().text, elapsed);
        return status;
    }
    // dev_index is set only on success. close_ble logs it when the session ends.
    dev_index = static_cast<uint16_t>(slot);
    log_session_start(slot);
    log('I', "open_ble %s > ok %ums\n", address, elapsed);
    return STATUS_NOERROR;
}

// Checks the state every 500 ms, up to ble_reconnect_checks() times. For example, with 4 checks it
// waits at most 2000 ms, and if the link is ready at the third check it logs 1500ms. The open
// command is then sent once and its status returned as it is.
int32_t J2534_com::open_after_reconnect(uint32_t *elapsed) {
    log('W', "open_ble not ready, waiting for BLE reconnect...\n");
    uint32_t checks = ble_reconnect_checks();
    for (uint32_t i = 1; i <= checks; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(RECONNECT_CHECK_MS));
        if (ble_get_state() != BLE_STATE_READY) continue;
        log('I', "open_ble BLE reconnected after %dms\n", static_cast<int>(i * RECONNECT_CHECK_MS));
        return session_command(J2534_CMD_OPEN, elapsed);
    }
    return ERR_DEVICE_NOT_CONNECTED;
}

// Only the owning link releases the connection. The slot is cleared last, so no other link can
// claim it while the connection is still being torn down.
void J2534_com::release_ble() {
    if (g_ble_com_instance.load() != this) return;
    ble_close();
    ble_deinit();
    g_ble_com_instance.store(nullptr);
}

// CLOSE is sent only while this link owns a connection that is not idle, and its status is
// ignored. The result is always STATUS_NOERROR, and elapsed stays 0 when nothing was sent.
int32_t J2534_com::close_ble() {
    uint32_t elapsed = 0;
    if (g_ble_com_instance.load() == this && ble_get_state() != BLE_STATE_IDLE)
        session_command(J2534_CMD_CLOSE, &elapsed);
    release_ble();
    log('I', "close_ble > ok %ums\n", elapsed);
    log_session_end(dev_index);
    return STATUS_NOERROR;
}
