// Serial port list on macOS. The I/O registry walk is not written yet: no ports are listed.
#include "log/j2534_log.h"
#include "platform/serial.h"

int serial_list_ports_in(const char *, const char *, serial_port_info_t *ports, int max_ports) {
    if (!ports || max_ports <= 0) return 0;
    log_line(0, 'I', "serial", "Found %d serial ports\n", 0);
    return 0;
}

int serial_list_ports(serial_port_info_t *ports, int max_ports) {
    return serial_list_ports_in(nullptr, nullptr, ports, max_ports);
}
