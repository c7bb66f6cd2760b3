// The serial link: the VCI's USB virtual COM port, a port of its own per link.
#include <cstdio>
#include <memory>

#include <j2534vk/j2534vk.h>

#include "common/link_kinds.h"
#include "link/transport/link_host.h"
#include "link/transport/serial_port.h"
#include "link/transport/transport.h"
#include "log/j2534_log.h"
#include "platform/sys_error.h"

namespace {

// Line speed passed to serial_open_simple for the VCI's port.
constexpr int SERIAL_SPEED = 3000000;
// Cap on one read: a 2000-byte buffer is filled at most 512 bytes per call, which also keeps the
// count within the uint16_t the port layer takes.
constexpr uint32_t SERIAL_READ_CHUNK = 512;
// retry_open allows retries 1 and 2 and refuses 3, so the open command is sent at most three
// times.
constexpr int OPEN_RETRIES = 2;

// The link's own serial port, shared with the open until it is done.
class SerialTransport : public Transport {
  public:
    // The port is shared with open_serial_link, which deinitialises it after a failed session and
    // turns CTS flow on after a good one.
    explicit SerialTransport(std::shared_ptr<serial_port> port) : port_(std::move(port)) {}
    ~SerialTransport() override { close(); }

    bool is_open() const override { return serial_is_open(port_.get()); }

    bool write(const uint8_t *frame, uint32_t len, Deadline deadline, SysError *why) override {
        int r = serial_write(port_.get(), frame, static_cast<uint16_t>(len),
                             static_cast<int>(deadline.left()), why);
        if (r == SERIAL_OK) return true;
        if (r == SERIAL_ERR_NOT_OPEN || r == SERIAL_ERR_ARG)
            why->set_system(sys_last_error()); // the layer names no system error for these
        // SERIAL_ERR_GONE closes the port, so is_open turns false; any other failure keeps it
        // open.
        if (r == SERIAL_ERR_GONE)
            close();
        else
            serial_flush(port_.get(), false, true); // the rest of a cut frame must not follow
        return false;
    }

    int read(uint8_t *buffer, uint32_t size, Deadline deadline, SysError *why) override {
        // Example: size 100 gives room 100, size 4096 gives 512.
        uint16_t room = static_cast<uint16_t>(size < SERIAL_READ_CHUNK ? size : SERIAL_READ_CHUNK);
        int n = serial_read(port_.get(), buffer, room, static_cast<int>(deadline.left()));
        // Zero means nothing came before the deadline and equals IO_NOTHING.
        if (n >= 0) return n;
        // Hung up, unplugged or failing: the port is of no more use.
        why->set_system(sys_err_conn_reset());
        close();
        return IO_GONE;
    }

    // Closes only an open port, so repeated calls, the destructor's included, do nothing more.
    void close() override {
        if (is_open()) serial_close(port_.get());
    }

    void flush() { serial_flush(port_.get(), true, true); }
    void set_cts_flow(bool on) { serial_enable_cts_flow(port_.get(), on); }

  private:
    std::shared_ptr<serial_port> port_;
};

// Called after an unanswered open command; the cast holds because SERIAL_LINK is only given with a
// SerialTransport. Flushing both directions keeps stale bytes of the earlier try out of the next
// exchange.
bool retry_open(LinkHost &link, Transport &transport, const char *port, int retry) {
    if (retry > OPEN_RETRIES) return false;
    link.log('W', "open_serial %s > timeout, retry %d...\n", port, retry);
    static_cast<SerialTransport &>(transport).flush();
    return true;
}

// Runs before the close command, as LinkParams::before_close.
void flow_control_off(Transport &transport) {
    static_cast<SerialTransport &>(transport).set_cts_flow(false);
}

// No send-failure label and no greeting read.
const LinkParams SERIAL_LINK = {DEV_TYPE_SERIAL,  "close_serial", retry_open,
                                flow_control_off, nullptr,        false};

} // namespace

int32_t open_serial_link(LinkHost &link, const char *port, int slot) {
    link.set_params(SERIAL_LINK);
    char tag[16];
    // Serial links tag their lines "s" plus the slot; the LAN and BLE opens use "j".
    snprintf(tag, sizeof tag, "s%i", slot);
    link.set_tag(tag);
    std::shared_ptr<serial_port> serial = serial_new();
    serial_init(serial.get());
    int r = serial_open_simple(serial.get(), port, SERIAL_SPEED, true);
    if (r != 0) {
        char text[64];
        snprintf(text, sizeof text, "Serial open failed: %d", r);
        link.store_last_error(text, false);
        link.log('E', "open_serial %s > %s\n", port, text);
        // The port never reached a transport, so it is released here.
        serial_deinit(serial.get());
        return ERR_DEVICE_NOT_CONNECTED;
    }
    link.set_log_slot(slot);

    uint32_t elapsed = 0;
    int32_t status = link.start_session(std::make_unique<SerialTransport>(serial), SERIAL_LINK,
                                        port, slot, &elapsed);
    if (status != STATUS_NOERROR) {
        char text[64];
        snprintf(text, sizeof text, "Serial cmd failed: %d", static_cast<int>(status));
        link.store_last_error(text, false);
        link.log('E', "open_serial > %s %ums\n", text, elapsed);
        // start_session has released its transport; the shared port is deinitialised here.
        serial_deinit(serial.get());
        return status;
    }
    // CTS flow goes on only once the session has started.
    serial_enable_cts_flow(serial.get(), true);
    link.log('I', "open_serial %s > ok %ums\n", port, elapsed);
    return STATUS_NOERROR;
}
