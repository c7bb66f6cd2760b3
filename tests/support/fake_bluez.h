// A simulated BlueZ on a private D-Bus bus, for the BLE link: one bus and one mock per test
// process, started on first use and stopped (by pid) when the process ends. The library finds
// it through DBUS_SYSTEM_BUS_ADDRESS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class FakeBluez {
  public:
    // The process's fake stack; started on the first call. running() tells whether it came up.
    static FakeBluez &get();
    bool running() const { return mock_pid_ > 0; }
    const std::string &address() const { return address_; }

    // Back to a BlueZ without adapters, devices or failures.
    void reset();
    void add_adapter(const std::string &name = "hci0");
    // A VCI named `name`; while connected it talks to the simulated VCI at host:port (none
    // when host is empty). Returns its object path.
    std::string add_vci(const std::string &name, const std::string &mac,
                        const std::string &vci_host = "", uint16_t vci_port = 0);
    // One failure switch of the mock (see sim/ble/bluez_vci.py); 0 switches it off.
    void set_fault(const std::string &name, int value);
    void set_powered(const std::string &adapter, bool on);
    // The device sends a notification on the characteristic at path.
    void notify(const std::string &path, const std::vector<uint8_t> &value);
    // Another client of the bus (this test's own connection) emits a notification with the
    // characteristic's path, as a forger would.
    void forge_notify(const std::string &path, const std::vector<uint8_t> &value);
    // Every chunk written since the last call.
    std::vector<std::vector<uint8_t>> take_written();

    // Object paths of a VCI's characteristics.
    static std::string rx_path(const std::string &device) {
        return device + "/service0010/char0011";
    }

    ~FakeBluez();

  private:
    FakeBluez();
    bool start();
    void stop();
    struct Call;

    int bus_pid_ = -1;
    int mock_pid_ = -1;
    std::string address_;
    void *conn_ = nullptr; // the tests' own bus connection
};

// A fresh fake BlueZ with one powered adapter and the VCI `name`, which reaches the simulated
// VCI listening on sim_addr; false when the fake stack cannot run here.
bool fresh_ble_vci(const std::string &name, const std::string &sim_addr);

} // namespace testsupport
