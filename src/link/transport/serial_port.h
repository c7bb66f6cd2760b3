// Serial ports as the serial link uses them: the platform's ports (platform/serial.h), with
// what each call has to say written to the library's log.
#pragma once

#include <memory>

#include "platform/serial.h"

// Owns one port of the platform layer; freeing it closes the port without a line.
struct SerialPortFree {
    void operator()(serial_port *port) const { serial_port_free(port); }
};
using SerialHandle = std::unique_ptr<serial_port, SerialPortFree>;

// A new, closed port.
SerialHandle serial_new();

int serial_init(serial_port *port);
void serial_deinit(serial_port *port);
// config may be NULL (defaults). A path longer than SERIAL_PORT_NAME_MAX is refused
// with SERIAL_ERR_ARG and leaves an open port as it is.
int serial_open(serial_port *port, const char *path, const serial_config_t *config);
// baudrate <= 0 means SERIAL_DEFAULT_BAUDRATE; time-outs 1000 and 1000.
int serial_open_simple(serial_port *port, const char *path, int baudrate, bool cts_flow);
int serial_close(serial_port *port);
// As serial_port_write and serial_port_read; the system's error number stays the last error,
// and a failure's number and text go to *error (may be NULL).
int serial_write(serial_port *port, const uint8_t *data, uint16_t len, int timeout_ms,
                 SysError *error = nullptr);
int serial_read(serial_port *port, uint8_t *buffer, uint16_t size, int timeout_ms,
                SysError *error = nullptr);
int serial_flush(serial_port *port, bool rx, bool tx);
int serial_enable_cts_flow(serial_port *port, bool enable);
// Number of entries filled (0 when none could be listed).
int serial_list_ports(serial_port_info_t *ports, int max_ports);
// serial_list_ports over other roots (Linux: dev_root "/dev", sys_root "/sys/class/tty").
int serial_list_ports_in(const char *dev_root, const char *sys_root, serial_port_info_t *ports,
                         int max_ports);
