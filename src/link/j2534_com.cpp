// The link's lifecycle: which transport a device type opens, and the session on top of it.
#include "link/j2534_com.h"

#include <cstdio>

#include "common/link_kinds.h"
#include "link/scratch.h"
#include "link/transport/transport.h"
#include "log/j2534_log.h"

namespace {

// Each kind of link that opens, joined to its transport's open.
struct LinkFactory {
    uint8_t dev_type;
    LinkOpen open;
};

// dev_open uses the first entry of its type, so a type missing here cannot be opened.
constexpr LinkFactory LINK_FACTORIES[] = {
    {DEV_TYPE_LAN, open_tcp_link},
    {DEV_TYPE_BLUETOOTH_MAC, open_ble_link},
    {DEV_TYPE_SERIAL, open_serial_link},
};

} // namespace

J2534_com::J2534_com() = default;

J2534_com::~J2534_com() {
    transport.reset(); // before the parser that a notification thread may still feed
}

bool J2534_com::link_up() const {
    return transport && transport->is_open();
}

// Holding cmd_mutex keeps the transport from being replaced under a running exchange.
void J2534_com::attach(uint8_t type, std::unique_ptr<Transport> link) {
    std::lock_guard<std::recursive_mutex> lock(cmd_mutex);
    comm_type = type;
    transport = std::move(link);
}

// Closes and frees the transport under cmd_mutex, so link_up is false afterwards.
void J2534_com::close_transport() {
    std::lock_guard<std::recursive_mutex> lock(cmd_mutex);
    if (transport) transport->close();
    transport.reset();
}

Transport *J2534_com::open_transport() {
    return link_up() ? transport.get() : nullptr;
}

void J2534_com::set_tag(const char *text) {
    snprintf(tag, sizeof tag, "%s", text);
}

// timeout_ms is taken from the type's link kind before the open, and only when that kind is known
// and a factory matches. Otherwise nothing opens.
int32_t J2534_com::dev_open(uint8_t type, const char *address, int slot) {
    comm_type = type;
    log_write_pending(); // the lines so far are on disk before the link's waits
    const LinkKind *kind = link_kind_of_type(type);
    for (const LinkFactory &factory : LINK_FACTORIES) {
        if (factory.dev_type != type || !kind) continue;
        timeout_ms = kind->timeout_ms;
        return factory.open(*this, address, slot);
    }
    log('E', "open name: %s > ERR_DEVICE_NOT_CONNECTED\n", address);
    return ERR_DEVICE_NOT_CONNECTED;
}

int32_t J2534_com::start_session(std::unique_ptr<Transport> link, const LinkParams &params,
                                 const char *address, int slot, uint32_t *elapsed_ms) {
    link_params = &params;
    // On a link that greets first, one read is thrown away so the greeting is not taken as an
    // answer. A lost link at this point only records its error.
    if (params.greets) {
        SysError why;
        if (link->read(thread_scratch().answer, FRAME_MAX, Deadline::in(timeout_ms), &why) ==
            IO_GONE)
            store_last_error(why.reason, true);
    }
    attach(params.comm_type, std::move(link));
    int32_t status = session_command(J2534_CMD_OPEN, elapsed_ms);
    // OPEN is retried only after ERR_DEVICE_NOT_CONNECTED and only while params.retry returns
    // true, with retry counts 1, 2 and so on.
    for (int retry = 1; status == ERR_DEVICE_NOT_CONNECTED && params.retry &&
                        params.retry(*this, *transport, address, retry);
         ++retry)
        status = session_command(J2534_CMD_OPEN, elapsed_ms);
    if (status != STATUS_NOERROR) {
        attach(params.comm_type, nullptr); // released at once, without a goodbye
        return status;
    }
    // The slot becomes the log stream only after OPEN succeeds.
    dev_index = static_cast<uint16_t>(slot);
    log_session_start(slot);
    return STATUS_NOERROR;
}

int32_t J2534_com::dev_close() {
    std::lock_guard<std::recursive_mutex> lock(cmd_mutex);
    // link_params is set only by start_session, so without it there is no session to close.
    return link_params ? close_link() : ERR_DEVICE_NOT_CONNECTED;
}

int32_t J2534_com::close_link() {
    uint32_t elapsed = 0;
    // CLOSE is sent only on a live link, but the transport is closed and the close is logged as ok
    // even when the link is down.
    if (link_up()) {
        if (link_params->before_close) link_params->before_close(*transport);
        session_command(J2534_CMD_CLOSE, &elapsed);
    }
    if (transport) transport->close();
    log('I', "%s > ok %ums\n", link_params->close_call, elapsed);
    log_session_end(dev_index);
    return STATUS_NOERROR;
}

// Session commands send no payload and read a two-byte status within the link's timeout.
int32_t J2534_com::session_command(uint8_t cmd, uint32_t *elapsed_ms) {
    uint8_t resp[2];
    uint32_t resp_len = sizeof resp;
    return send_command(cmd, nullptr, 0, resp, &resp_len, timeout_ms, elapsed_ms);
}
