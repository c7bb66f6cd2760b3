// The serial link: the VCI's USB virtual COM port, one port per process.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "link/j2534_com.h"
#include "link/last_error.h"
#include "log/j2534_log.h"
#include "platform/serial.h"
#include "platform/sys_error.h"

namespace {

// The line speed given to serial_open_simple.
constexpr int SERIAL_SPEED = 3000000;
// Caps one read at 512 bytes, which keeps the count within the uint16_t that serial_read takes.
constexpr uint32_t SERIAL_READ_CHUNK = 512;
// Caps each read's wait, so a longer wait by the caller is spread over several reads.
constexpr uint32_t SERIAL_READ_WAIT_MS = 50;
// Extra open commands, sent only after an attempt ended in ERR_DEVICE_NOT_CONNECTED.
constexpr int OPEN_RETRIES = 2;

// The process's serial port, while it is the one this link opened.
class SerialTransport : public Transport {
  public:
    explicit SerialTransport(const char *port) { snprintf(port_, sizeof port_, "%s", port); }

    // The process has one serial port. This transport counts as open only while that port is open
    // under the same name it was made with, so a port reopened under another name is not taken for
    // it.
    bool is_open() const override {
        if (!serial_is_open()) return false;
        char name[sizeof port_];
        return serial_get_port_name(name, sizeof name) == 0 && strcmp(name, port_) == 0;
    }

    bool write(const uint8_t *frame, uint32_t len, uint32_t, char *why, size_t why_size) override {
        if (serial_write(frame, static_cast<uint16_t>(len)) == 0) return true;
        sys_error_text(why, why_size, sys_last_error());
        return false;
    }

    // Example: wait_ms 200 and size 2000 give one read of at most 512 bytes that waits at most 50
    // ms.
    int read(uint8_t *buffer, uint32_t size, uint32_t wait_ms) override {
        uint32_t wait = wait_ms < SERIAL_READ_WAIT_MS ? wait_ms : SERIAL_READ_WAIT_MS;
        uint16_t room = static_cast<uint16_t>(size < SERIAL_READ_CHUNK ? size : SERIAL_READ_CHUNK);
        int n = serial_read(buffer, room, static_cast<int>(wait));
        if (n >= 0) return n;
        // A failed read on a port that is gone ends with IO_GONE. Any other failure sleeps and
        // reports nothing read.
        if (!is_open()) return IO_GONE;
        // A failing read does not end the wait; it only must not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        return IO_NOTHING;
    }

    // Closes the process's port only while it is still the one this transport opened.
    void close() override {
        if (is_open()) serial_close();
    }

    const char *packet_note() const override { return "serial packet received"; }

  private:
    char port_[SERIAL_PORT_NAME_MAX + 1];
};

} // namespace

// Opens the port, attaches the transport and sends the open command with retries. Each failure
// path ends with serial_deinit, matching the serial_init here.
int32_t J2534_com::open_serial(const char *port, int slot) {
    snprintf(tag, sizeof tag, "s%i", slot);
    serial_init();
    int r = serial_open_simple(port, SERIAL_SPEED, true);
    // A failed port open leaves dev_index untouched and attaches nothing.
    if (r != 0) {
        char text[64];
        snprintf(text, sizeof text, "Serial open failed: %d", r);
        store_last_error(text, false);
        log('E', "open_serial %s > %s\n", port, text);
        serial_deinit();
        return ERR_DEVICE_NOT_CONNECTED;
    }
    dev_index = static_cast<uint16_t>(slot);
    attach(DEV_TYPE_SERIAL, std::make_unique<SerialTransport>(port));

    uint32_t elapsed = 0;
    int32_t status = session_command(J2534_CMD_OPEN, &elapsed);
    // Only ERR_DEVICE_NOT_CONNECTED is retried, so at most three open commands go out in all. Any
    // other refusal goes straight to the failure branch.
    for (int retry = 1; status == ERR_DEVICE_NOT_CONNECTED && retry <= OPEN_RETRIES; ++retry) {
        log('W', "open_serial %s > timeout, retry %d...\n", port, retry);
        serial_flush(true, true);
        status = session_command(J2534_CMD_OPEN, &elapsed);
    }
    if (status != STATUS_NOERROR) {
        char text[64];
        snprintf(text, sizeof text, "Serial cmd failed: %d", static_cast<int>(status));
        store_last_error(text, false);
        log('E', "open_serial > %s %ums\n", text, elapsed);
        // The transport stays attached, now closed, after a failed open.
        transport->close();
        serial_deinit();
        return status;
    }
    // CTS flow control comes on only after the open command succeeded; close_serial turns it off
    // before its close command.
    serial_enable_cts_flow(true);
    log('I', "open_serial %s > ok %ums\n", port, elapsed);
    log_session_start(slot);
    return STATUS_NOERROR;
}

// Sends the close command only while the port is still this link's and ignores its answer. Returns
// STATUS_NOERROR and logs the session end either way; elapsed stays 0 when nothing was sent.
int32_t J2534_com::close_serial() {
    uint32_t elapsed = 0;
    if (transport && transport->is_open()) {
        serial_enable_cts_flow(false);
        session_command(J2534_CMD_CLOSE, &elapsed);
        transport->close();
    }
    log('I', "close_serial > ok %ums\n", elapsed);
    log_session_end(dev_index);
    return STATUS_NOERROR;
}
