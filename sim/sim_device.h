// The simulated device behind the transports: one handler per command code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "vci_sim.h"
#include "vehicle/sim_vehicle.h"

namespace vcisim {

// Command codes the device handles.
constexpr uint8_t CMD_CONNECT = 0x41;
constexpr uint8_t CMD_DISCONNECT = 0x42;
constexpr uint8_t CMD_FETCH = 0x43;
constexpr uint8_t CMD_WRITE = 0x44;
constexpr uint8_t CMD_START_PERIODIC = 0x45;
constexpr uint8_t CMD_STOP_PERIODIC = 0x46;
constexpr uint8_t CMD_START_FILTER = 0x47;
constexpr uint8_t CMD_STOP_FILTER = 0x48;
constexpr uint8_t CMD_READ_VERSION = 0x49;
constexpr uint8_t CMD_IOCTL = 0x4A;
constexpr uint8_t CMD_STATUS = 0x4C;
constexpr uint8_t CMD_SECACC = 0x4D;
constexpr uint8_t CMD_SET_PROG_VOLTAGE = 0x53;
constexpr uint8_t CMD_OPEN = 0x54;
constexpr uint8_t CMD_CLOSE = 0x55;
constexpr uint8_t CMD_QCONNECT = 0x56;
constexpr uint8_t CMD_READ_MARKS = 0x57;
constexpr uint8_t CMD_GET_LAST_ERROR = 0x5C;
constexpr uint8_t CMD_OTA_BEGIN = 0x5E;
constexpr uint8_t CMD_OTA_DATA = 0x5F;
constexpr uint8_t CMD_OTA_END = 0x60;
constexpr uint8_t CMD_OTA_ABORT = 0x61;
constexpr uint8_t CMD_CONFIG_READ = 0x70;
constexpr uint8_t CMD_CONFIG_WRITE = 0x71;
constexpr uint8_t CMD_CONFIG_RESET = 0x72;
constexpr uint8_t CMD_REBOOT = 0x73;
constexpr uint8_t CMD_START_BOOT = 0x4B;
constexpr uint8_t CMD_DEVHUB_SELECT = 0x7E; // answered as a relay would: found

class Device {
  public:
    Device();

    // The response payload to one request of a host (one connection), status word first.
    std::vector<uint8_t> handle(const Request &req, int host = 0);

    // A fetch with a time-out waits until this is true (or the time-out passes).
    bool fetch_ready(const Request &req, int host = 0) const;
    // How long a fetch may wait before it is answered: 0 when it can be answered now.
    uint32_t fetch_wait_ms(const Request &req, int host = 0) const;
    // A host's connection ended: its channels go, and its open session with them.
    void host_gone(int host);

    // True once after a handler decided to close the link instead of answering.
    bool take_drop() {
        bool d = drop_;
        drop_ = false;
        return d;
    }

    DeviceState state;
    DeviceRecord record;
    Vehicle vehicle;

  private:
    // The channel of the host being served; null when it does not exist or is another's.
    Vehicle::LiveChannel *channel(uint16_t number);
    const Vehicle::LiveChannel *channel(uint16_t number, int host) const;

    using Handler = std::vector<uint8_t> (Device::*)(const Request &);
    std::array<Handler, 256> handlers_{};

    std::vector<uint8_t> on_open(const Request &req);
    std::vector<uint8_t> on_select(const Request &req);
    std::vector<uint8_t> on_close(const Request &req);
    std::vector<uint8_t> on_read_version(const Request &req);
    std::vector<uint8_t> on_get_last_error(const Request &req);

    // Channel commands, sim_channel.cpp.
    std::vector<uint8_t> on_connect(const Request &req);
    std::vector<uint8_t> on_qconnect(const Request &req);
    std::vector<uint8_t> on_disconnect(const Request &req);
    std::vector<uint8_t> on_fetch(const Request &req);
    std::vector<uint8_t> on_write(const Request &req);
    std::vector<uint8_t> on_start_periodic(const Request &req);
    std::vector<uint8_t> on_stop_periodic(const Request &req);
    std::vector<uint8_t> on_start_filter(const Request &req);
    std::vector<uint8_t> on_stop_filter(const Request &req);
    std::vector<uint8_t> stream_block(uint16_t max);

    // Ioctl and device information commands, sim_ioctl.cpp.
    std::vector<uint8_t> on_ioctl(const Request &req);
    std::vector<uint8_t> on_status(const Request &req);
    std::vector<uint8_t> on_secacc(const Request &req);
    std::vector<uint8_t> on_set_prog_voltage(const Request &req);
    std::vector<uint8_t> on_read_marks(const Request &req);

    // Firmware update and configuration commands, sim_service.cpp.
    std::vector<uint8_t> on_ota_begin(const Request &req);
    std::vector<uint8_t> on_ota_data(const Request &req);
    std::vector<uint8_t> on_ota_end(const Request &req);
    std::vector<uint8_t> on_ota_abort(const Request &req);
    std::vector<uint8_t> on_config_read(const Request &req);
    std::vector<uint8_t> on_config_write(const Request &req);
    std::vector<uint8_t> on_restart(const Request &req);
    std::vector<uint8_t> on_start_boot(const Request &req);

    struct OtaSession {
        bool active = false;
        uint32_t total = 0; // chunks asked for
        uint32_t next = 0;  // sequence number expected next
    } ota_;
    bool drop_ = false;
    int host_ = 0;             // the host whose request is being handled
    std::set<int> open_hosts_; // hosts between 0x54 and 0x55
};

// A payload holding only the status word.
std::vector<uint8_t> status_payload(uint16_t status);

// Size of a received frame in a fetch answer: header, data and 1 to 4 fill bytes.
size_t rx_frame_size(size_t data_size);
void put_rx_frame(std::vector<uint8_t> &p, const RxFrame &f);

} // namespace vcisim
