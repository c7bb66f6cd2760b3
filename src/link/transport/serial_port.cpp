/*
 * Wraps each platform serial call so the notes it gathers become log lines under
 * SERIAL_NOTE_SOURCE. Each wrapper makes a fresh notes list, makes the call and hands result and
 * notes to logged, which writes the lines and then puts back the system error number the call
 * left, so callers can still read it.
 */
#include "link/transport/serial_port.h"

#include "log/j2534_log.h"
#include "platform/sys_error.h"

namespace {

// Writes a call's notes to the log; the call's system error number survives the writing.
int logged(int result, const serial_notes_t &notes) {
    // With no notes nothing is logged and the error number is untouched.
    if (notes.lines.empty()) return result;
    // Saved because writing the log lines may change the last error.
    int error = sys_last_error();
    for (const serial_notes_t::note &n : notes.lines)
        log_line(0, n.level, SERIAL_NOTE_SOURCE, "%s\n", n.text.c_str());
    sys_set_last_error(error);
    return result;
}

} // namespace

SerialHandle serial_new() {
    // The new port goes into a SerialHandle, whose deleter frees it.
    return SerialHandle(serial_port_new());
}

int serial_init(serial_port *port) {
    serial_notes_t notes;
    return logged(serial_port_init(port, &notes), notes);
}

void serial_deinit(serial_port *port) {
    serial_notes_t notes;
    serial_port_deinit(port, &notes);
    // deinit returns nothing, so only its notes are passed on.
    logged(0, notes);
}

int serial_open(serial_port *port, const char *path, const serial_config_t *config) {
    serial_notes_t notes;
    return logged(serial_port_open(port, path, config, &notes), notes);
}

int serial_open_simple(serial_port *port, const char *path, int baudrate, bool cts_flow) {
    serial_config_t cfg = SERIAL_DEFAULT_CONFIG;
    // A baudrate of 0 or below keeps the default config's rate; 3000000 replaces it.
    if (baudrate > 0) cfg.baudrate = baudrate;
    cfg.cts_flow = cts_flow;
    return serial_open(port, path, &cfg);
}

int serial_close(serial_port *port) {
    serial_notes_t notes;
    return logged(serial_port_close(port, &notes), notes);
}

int serial_write(serial_port *port, const uint8_t *data, uint16_t len, int timeout_ms,
                 SysError *error) {
    serial_notes_t notes;
    return logged(serial_port_write(port, data, len, timeout_ms, &notes, error), notes);
}

int serial_read(serial_port *port, uint8_t *buffer, uint16_t size, int timeout_ms,
                SysError *error) {
    serial_notes_t notes;
    return logged(serial_port_read(port, buffer, size, timeout_ms, &notes, error), notes);
}

int serial_flush(serial_port *port, bool rx, bool tx) {
    serial_notes_t notes;
    return logged(serial_port_flush(port, rx, tx, &notes), notes);
}

int serial_enable_cts_flow(serial_port *port, bool enable) {
    serial_notes_t notes;
    return logged(serial_port_set_cts_flow(port, enable, &notes), notes);
}

int serial_list_ports(serial_port_info_t *ports, int max_ports) {
    // Lists under the Linux device and sysfs roots.
    return serial_list_ports_in("/dev", "/sys/class/tty", ports, max_ports);
}

int serial_list_ports_in(const char *dev_root, const char *sys_root, serial_port_info_t *ports,
                         int max_ports) {
    serial_notes_t notes;
    int count = logged(serial_port_list(dev_root, sys_root, ports, max_ports, &notes), notes);
    // A failed listing counts as zero ports and logs no count line.
    if (count < 0) return 0;
    log_line(0, 'I', SERIAL_NOTE_SOURCE, "Found %d serial ports\n", count);
    return count;
}
