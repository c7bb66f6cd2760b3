// The process's serial port as the serial link uses it: the platform's port (platform/serial.h),
// with what each call has to say written to the library's log.
#pragma once

#include "platform/serial.h"

int serial_init();
void serial_deinit();
// config may be NULL (defaults). A path longer than SERIAL_PORT_NAME_MAX is refused
// with SERIAL_ERR_ARG and leaves an open port as it is.
int serial_open(const char *path, const serial_config_t *config);
// baudrate <= 0 means SERIAL_DEFAULT_BAUDRATE; time-outs 1000 and 1000.
int serial_open_simple(const char *path, int baudrate, bool cts_flow);
int serial_close();
// As serial_port_write and serial_port_read; the system's error number stays the last error.
int serial_write(const uint8_t *data, uint16_t len, int timeout_ms);
int serial_read(uint8_t *buffer, uint16_t size, int timeout_ms);
int serial_flush(bool rx, bool tx);
int serial_enable_cts_flow(bool enable);
// Number of entries filled (0 when none could be listed).
int serial_list_ports(serial_port_info_t *ports, int max_ports);
// serial_list_ports over other roots (Linux: dev_root "/dev", sys_root "/sys/class/tty").
int serial_list_ports_in(const char *dev_root, const char *sys_root, serial_port_info_t *ports,
                         int max_ports);
