/*
 * Device's command dispatch and its session commands. The constructor fills a 256-entry table that
 * maps each command code to a member handler. handle looks up the code, stores the asking host in
 * host_ and calls the handler. Handlers reach channels through channel(), which reads host_, so
 * each host sees only its own channels. Open and close keep the set of hosts with a session, and
 * state.opened says whether any remain.
 */
#include "sim_device.h"

#include "sim_frame.h"

#include <algorithm>
#include <cstddef>

namespace vcisim {

std::vector<uint8_t> status_payload(uint16_t status) {
    std::vector<uint8_t> p;
    put_u16le(p, status);
    return p;
}

// Codes not assigned here stay null in the value-initialized table. CONFIG_RESET and REBOOT share
// one handler.
Device::Device() {
    handlers_[CMD_CONNECT] = &Device::on_connect;
    handlers_[CMD_DISCONNECT] = &Device::on_disconnect;
    handlers_[CMD_FETCH] = &Device::on_fetch;
    handlers_[CMD_WRITE] = &Device::on_write;
    handlers_[CMD_START_PERIODIC] = &Device::on_start_periodic;
    handlers_[CMD_STOP_PERIODIC] = &Device::on_stop_periodic;
    handlers_[CMD_START_FILTER] = &Device::on_start_filter;
    handlers_[CMD_STOP_FILTER] = &Device::on_stop_filter;
    handlers_[CMD_QCONNECT] = &Device::on_qconnect;
    handlers_[CMD_READ_VERSION] = &Device::on_read_version;
    handlers_[CMD_OPEN] = &Device::on_open;
    handlers_[CMD_CLOSE] = &Device::on_close;
    handlers_[CMD_GET_LAST_ERROR] = &Device::on_get_last_error;
    handlers_[CMD_IOCTL] = &Device::on_ioctl;
    handlers_[CMD_STATUS] = &Device::on_status;
    handlers_[CMD_SECACC] = &Device::on_secacc;
    handlers_[CMD_SET_PROG_VOLTAGE] = &Device::on_set_prog_voltage;
    handlers_[CMD_READ_MARKS] = &Device::on_read_marks;
    handlers_[CMD_OTA_BEGIN] = &Device::on_ota_begin;
    handlers_[CMD_OTA_DATA] = &Device::on_ota_data;
    handlers_[CMD_OTA_END] = &Device::on_ota_end;
    handlers_[CMD_OTA_ABORT] = &Device::on_ota_abort;
    handlers_[CMD_CONFIG_READ] = &Device::on_config_read;
    handlers_[CMD_CONFIG_WRITE] = &Device::on_config_write;
    handlers_[CMD_CONFIG_RESET] = &Device::on_restart;
    handlers_[CMD_REBOOT] = &Device::on_restart;
    handlers_[CMD_START_BOOT] = &Device::on_start_boot;
    handlers_[CMD_DEVHUB_SELECT] = &Device::on_select;
}

std::vector<uint8_t> Device::handle(const Request &req, int host) {
    Handler h = handlers_[req.cmd];
    // An unlisted code gets only the status word ST_NOT_SUPPORTED, and host_ keeps its previous
    // value.
    if (!h) return status_payload(ST_NOT_SUPPORTED);
    // host_ must be set before the call, because channel() and the session handlers read it.
    host_ = host;
    return (this->*h)(req);
}

Vehicle::LiveChannel *Device::channel(uint16_t number) {
    Vehicle::LiveChannel *ch = vehicle.find(number);
    // A channel owned by another host is reported as missing, so handlers answer as if it did not
    // exist.
    return ch && ch->host == host_ ? ch : nullptr;
}

const Vehicle::LiveChannel *Device::channel(uint16_t number, int host) const {
    const Vehicle::LiveChannel *ch = vehicle.find(number);
    return ch && ch->host == host ? ch : nullptr;
}

// A session starts and ends without channels; other hosts keep theirs.
std::vector<uint8_t> Device::on_open(const Request &) {
    open_hosts_.insert(host_);
    state.opened = true;
    // Reopening drops channels this host kept from an earlier session; other hosts' channels stay.
    vehicle.reset_host(host_);
    return status_payload(ST_OK);
}

std::vector<uint8_t> Device::on_close(const Request &) {
    host_gone(host_);
    return status_payload(ST_OK);
}

void Device::host_gone(int host) {
    open_hosts_.erase(host);
    // opened stays true while any host still has a session. For example, hosts 1 and 2 open, host
    // 1 closes, and opened is still true.
    state.opened = !open_hosts_.empty();
    vehicle.reset_host(host);
}

// The relay in front of this device selects it; other answers are armed as faults.
std::vector<uint8_t> Device::on_select(const Request &) {
    return status_payload(ST_OK);
}

std::vector<uint8_t> Device::on_read_version(const Request &) {
    std::vector<uint8_t> p = status_payload(ST_OK);
    put_u16le(p, state.hw_version);
    put_u32le(p, state.fw_version);
    put_u32le(p, state.serial);
    return p;
}

std::vector<uint8_t> Device::on_get_last_error(const Request &) {
    const std::string &text = state.last_error_text;
    // Four payload bytes go to the status word and the length, so the text is cut at
    // MAX_FRAME_PAYLOAD - 4 = 8187 bytes.
    size_t n = std::min(text.size(), MAX_FRAME_PAYLOAD - 4);
    std::vector<uint8_t> p = status_payload(ST_OK);
    put_u16le(p, static_cast<uint16_t>(n));
    p.insert(p.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    return p;
}

} // namespace vcisim
