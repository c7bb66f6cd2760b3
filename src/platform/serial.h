// Serial port: one port per process, configured raw 8N1 with optional CTS/RTS flow control.
#pragma once

#include <cstdint>

// Result codes (0 is success).
constexpr int SERIAL_OK = 0;
constexpr int SERIAL_ERR_ARG = -1;      // NULL path or buffer, length 0, over-long path
constexpr int SERIAL_ERR_OPEN = -2;     // opening the port failed
constexpr int SERIAL_ERR_CONFIG = -3;   // configuring the port failed
constexpr int SERIAL_ERR_WRITE = -4;    // writing failed, or not done within the time-out
constexpr int SERIAL_ERR_GONE = -5;     // the device hung up or went away: the port is dead
constexpr int SERIAL_ERR_IO = -6;       // reading, waiting, flushing or querying failed
constexpr int SERIAL_ERR_NOT_OPEN = -9; // no port is open

// Layer states.
constexpr int SERIAL_STATE_CLOSED = 0;
constexpr int SERIAL_STATE_OPENING = 1;
constexpr int SERIAL_STATE_OPEN = 2;

constexpr int SERIAL_DEFAULT_BAUDRATE = 3000000;
constexpr int SERIAL_DEFAULT_TIMEOUT_MS = 1000;
// Longest port name kept (the buffer holds one more for the terminator).
constexpr int SERIAL_PORT_NAME_MAX = 127;

struct serial_config_t {
    int32_t baudrate;
    bool cts_flow;            // CTS/RTS hardware flow control
    int32_t read_timeout_ms;  // used by the Windows layer
    int32_t write_timeout_ms; // used by the Windows layer
};

struct serial_port_info_t {
    char port[128];        // path to pass to serial_open
    char description[128]; // product name, or a fixed text
    char manufacturer[64]; // Windows only; empty elsewhere
    uint16_t vendor_id;    // always 0
    uint16_t product_id;   // always 0
};

int serial_init();
void serial_deinit();
// config may be NULL (defaults). A path longer than SERIAL_PORT_NAME_MAX is refused
// with SERIAL_ERR_ARG and leaves an open port as it is.
int serial_open(const char *path, const serial_config_t *config);
// baudrate <= 0 means SERIAL_DEFAULT_BAUDRATE; time-outs 1000 and 1000.
int serial_open_simple(const char *path, int baudrate, bool cts_flow);
// Lets queued output drain for at most a short while, then discards what is left and closes.
int serial_close();
// 0 when every byte was written within timeout_ms; a device that stops taking bytes ends it
// with SERIAL_ERR_WRITE (the system's timed-out number as the last error).
int serial_write(const uint8_t *data, uint16_t len, int timeout_ms);
// Bytes read (at most size, in one read), 0 when none arrived within timeout_ms,
// SERIAL_ERR_GONE when the device hung up.
int serial_read(uint8_t *buffer, uint16_t size, int timeout_ms);
int serial_flush(bool rx, bool tx);
int serial_bytes_available();
// No effect outside Windows, where flow control is set at open.
int serial_enable_cts_flow(bool enable);
int serial_get_state();
bool serial_is_open();
// The open port's name cut to size - 1 ("" when closed).
int serial_get_port_name(char *buffer, uint16_t size);
// Number of entries filled.
int serial_list_ports(serial_port_info_t *ports, int max_ports);
// serial_list_ports over other roots (Linux: dev_root "/dev", sys_root "/sys/class/tty").
int serial_list_ports_in(const char *dev_root, const char *sys_root, serial_port_info_t *ports,
                         int max_ports);
