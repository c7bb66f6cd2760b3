// The link's lifecycle: which transport a device name opens, and the session on top of it.
#include "link/j2534_com.h"

#include <cstdio>

#include "link/boot/boot_client.h"
#include "link/transport/transport.h"
#include "log/j2534_log.h"

namespace {

// The links a device name can ask for ('n', 'b' and 'c' in the name), with their time-outs.
struct LinkKind {
    uint8_t type;
    uint32_t timeout_ms;
    int32_t (J2534_com::*open)(const char *address, int slot);
};

} // namespace

J2534_com::J2534_com() : boot(std::make_unique<BootClient>(*this)) {}

J2534_com::~J2534_com() {
    transport.reset(); // before the parser that a notification thread may still feed
}

bool J2534_com::link_up() const {
    return transport && transport->is_open();
}

bool J2534_com::start_lan_open(const LinkParams &params, int slot) {
    link_params = &params;
    if (link_up()) return false;
    timeout_ms = 1000;
    lan_open = 1;
    snprintf(tag, sizeof tag, "j%i", slot);
    return true;
}

void J2534_com::attach(uint8_t type, std::unique_ptr<Transport> link) {
    std::lock_guard<std::recursive_mutex> lock(cmd_mutex);
    comm_type = type;
    transport = std::move(link);
}

int32_t J2534_com::open_tcp(const char *host, int slot) {
    return open_lan(host, VCI_TCP_PORT, slot);
}

int32_t J2534_com::dev_open(uint8_t type, const char *address, int slot) {
    static const LinkKind KINDS[] = {
        {DEV_TYPE_LAN, 1000, &J2534_com::open_tcp},
        {DEV_TYPE_BLUETOOTH_MAC, 1000, &J2534_com::open_ble_mac},
        {DEV_TYPE_SERIAL, 2000, &J2534_com::open_serial},
    };
    comm_type = type;
    log_write_pending(); // the lines so far are on disk before the link's waits
    for (const LinkKind &kind : KINDS) {
        if (kind.type != type) continue;
        timeout_ms = kind.timeout_ms;
        return (this->*kind.open)(address, slot);
    }
    log('E', "open name: %s > ERR_DEVICE_NOT_CONNECTED\n", address);
    return ERR_DEVICE_NOT_CONNECTED;
}

int32_t J2534_com::open_link(std::unique_ptr<Transport> link, const LinkParams &params,
                             const char *address, int slot, uint32_t *elapsed_ms) {
    link_params = &params;
    attach(params.comm_type, std::move(link));
    int32_t status = session_command(J2534_CMD_OPEN, elapsed_ms);
    for (int retry = 1; status == ERR_DEVICE_NOT_CONNECTED && params.retry &&
                        params.retry(*this, *transport, address, retry);
         ++retry)
        status = session_command(J2534_CMD_OPEN, elapsed_ms);
    if (status != STATUS_NOERROR) {
        attach(params.comm_type, nullptr); // released at once, without a goodbye
        return status;
    }
    dev_index = static_cast<uint16_t>(slot);
    log_session_start(slot);
    return STATUS_NOERROR;
}

int32_t J2534_com::dev_close() {
    std::lock_guard<std::recursive_mutex> lock(cmd_mutex);
    return link_params ? close_link() : ERR_DEVICE_NOT_CONNECTED;
}

int32_t J2534_com::close_link() {
    uint32_t elapsed = 0;
    if (link_up()) {
        if (link_params->before_close) link_params->before_close(*transport);
        session_command(J2534_CMD_CLOSE, &elapsed);
    }
    if (transport) transport->close();
    log('I', "%s > ok %ums\n", link_params->close_call, elapsed);
    log_session_end(dev_index);
    lan_open = 0;
    return STATUS_NOERROR;
}

int32_t J2534_com::session_command(uint8_t cmd, uint32_t *elapsed_ms) {
    uint8_t resp[2];
    uint32_t resp_len = sizeof resp;
    return send_command(cmd, nullptr, 0, resp, &resp_len, timeout_ms, elapsed_ms);
}
