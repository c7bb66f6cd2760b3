// The serial link: the VCI's USB virtual COM port, one port per process.
#include <cstdio>
#include <cstring>
#include <memory>

#include <j2534vk/j2534vk.h>

#include "common/link_kinds.h"
#include "link/transport/link_host.h"
#include "link/transport/serial_port.h"
#include "link/transport/transport.h"
#include "log/j2534_log.h"
#include "platform/sys_error.h"

namespace {

constexpr int SERIAL_SPEED = 3000000;
constexpr uint32_t SERIAL_READ_CHUNK = 512;
constexpr int OPEN_RETRIES = 2;

// The process's serial port, while it is the one this link opened.
class SerialTransport : public Transport {
  public:
    explicit SerialTransport(const char *port) { snprintf(port_, sizeof port_, "%s", port); }
    ~SerialTransport() override { close(); }

    bool is_open() const override {
        if (!serial_is_open()) return false;
        char name[sizeof port_];
        return serial_get_port_name(name, sizeof name) == 0 && strcmp(name, port_) == 0;
    }

    bool write(const uint8_t *frame, uint32_t len, Deadline deadline, char *why,
               size_t why_size) override {
        int r = serial_write(frame, static_cast<uint16_t>(len), static_cast<int>(deadline.left()));
        if (r == SERIAL_OK) return true;
        sys_error_text(why, why_size, sys_last_error());
        if (r == SERIAL_ERR_GONE)
            close();
        else
            serial_flush(false, true); // the rest of a cut frame must not reach the VCI later
        return false;
    }

    int read(uint8_t *buffer, uint32_t size, Deadline deadline, char *why,
             size_t why_size) override {
        uint16_t room = static_cast<uint16_t>(size < SERIAL_READ_CHUNK ? size : SERIAL_READ_CHUNK);
        int n = is_open() ? serial_read(buffer, room, static_cast<int>(deadline.left()))
                          : SERIAL_ERR_NOT_OPEN;
        if (n >= 0) return n;
        // Hung up, unplugged or failing: the port is of no more use.
        sys_error_text(why, why_size, sys_err_conn_reset());
        close();
        return IO_GONE;
    }

    void close() override {
        if (is_open()) serial_close();
    }

  private:
    char port_[SERIAL_PORT_NAME_MAX + 1];
};

bool retry_open(LinkHost &link, const char *port, int retry) {
    if (retry > OPEN_RETRIES) return false;
    link.log('W', "open_serial %s > timeout, retry %d...\n", port, retry);
    serial_flush(true, true);
    return true;
}

void flow_control_off() {
    serial_enable_cts_flow(false);
}

const LinkParams SERIAL_LINK = {DEV_TYPE_SERIAL,  "close_serial", retry_open,
                                flow_control_off, nullptr,        false};

} // namespace

int32_t open_serial_link(LinkHost &link, const char *port, int slot) {
    link.set_params(SERIAL_LINK);
    char tag[16];
    snprintf(tag, sizeof tag, "s%i", slot);
    link.set_tag(tag);
    serial_init();
    int r = serial_open_simple(port, SERIAL_SPEED, true);
    if (r != 0) {
        char text[64];
        snprintf(text, sizeof text, "Serial open failed: %d", r);
        link.store_last_error(text, false);
        link.log('E', "open_serial %s > %s\n", port, text);
        serial_deinit();
        return ERR_DEVICE_NOT_CONNECTED;
    }
    link.set_log_slot(slot);

    uint32_t elapsed = 0;
    int32_t status = link.start_session(std::make_unique<SerialTransport>(port), SERIAL_LINK, port,
                                        slot, &elapsed);
    if (status != STATUS_NOERROR) {
        char text[64];
        snprintf(text, sizeof text, "Serial cmd failed: %d", static_cast<int>(status));
        link.store_last_error(text, false);
        link.log('E', "open_serial > %s %ums\n", text, elapsed);
        serial_deinit();
        return status;
    }
    serial_enable_cts_flow(true);
    link.log('I', "open_serial %s > ok %ums\n", port, elapsed);
    return STATUS_NOERROR;
}
