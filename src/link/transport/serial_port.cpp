#include "link/transport/serial_port.h"

#include "log/j2534_log.h"
#include "platform/sys_error.h"

namespace {

// Writes a call's notes to the log; the call's system error number survives the writing.
int logged(int result, const serial_notes_t &notes) {
    if (notes.lines.empty()) return result;
    int error = sys_last_error();
    for (const serial_notes_t::note &n : notes.lines)
        log_line(0, n.level, SERIAL_NOTE_SOURCE, "%s\n", n.text.c_str());
    sys_set_last_error(error);
    return result;
}

} // namespace

int serial_init() {
    serial_notes_t notes;
    return logged(serial_port_init(&notes), notes);
}

void serial_deinit() {
    serial_notes_t notes;
    serial_port_deinit(&notes);
    logged(0, notes);
}

int serial_open(const char *path, const serial_config_t *config) {
    serial_notes_t notes;
    return logged(serial_port_open(path, config, &notes), notes);
}

int serial_open_simple(const char *path, int baudrate, bool cts_flow) {
    serial_config_t cfg = SERIAL_DEFAULT_CONFIG;
    if (baudrate > 0) cfg.baudrate = baudrate;
    cfg.cts_flow = cts_flow;
    return serial_open(path, &cfg);
}

int serial_close() {
    serial_notes_t notes;
    return logged(serial_port_close(&notes), notes);
}

int serial_write(const uint8_t *data, uint16_t len, int timeout_ms) {
    serial_notes_t notes;
    return logged(serial_port_write(data, len, timeout_ms, &notes), notes);
}

int serial_read(uint8_t *buffer, uint16_t size, int timeout_ms) {
    serial_notes_t notes;
    return logged(serial_port_read(buffer, size, timeout_ms, &notes), notes);
}

int serial_flush(bool rx, bool tx) {
    serial_notes_t notes;
    return logged(serial_port_flush(rx, tx, &notes), notes);
}

int serial_enable_cts_flow(bool enable) {
    serial_notes_t notes;
    return logged(serial_port_set_cts_flow(enable, &notes), notes);
}

int serial_list_ports(serial_port_info_t *ports, int max_ports) {
    return serial_list_ports_in("/dev", "/sys/class/tty", ports, max_ports);
}

int serial_list_ports_in(const char *dev_root, const char *sys_root, serial_port_info_t *ports,
                         int max_ports) {
    serial_notes_t notes;
    int count = logged(serial_port_list(dev_root, sys_root, ports, max_ports, &notes), notes);
    if (count < 0) return 0;
    log_line(0, 'I', SERIAL_NOTE_SOURCE, "Found %d serial ports\n", count);
    return count;
}
