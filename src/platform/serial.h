// Serial ports, configured raw 8N1 with optional CTS/RTS flow control. Each open port is a
// handle of its own (serial_port_new), so a process may hold several; one handle's calls are
// serialised by its own mutex. The layer writes no log: what a call has to say comes back as
// notes, which its caller writes (link/transport/serial_port.h).
#pragma once

#include "common/printf_check.h"
#include "platform/sys_error.h"

#include <cstdint>
#include <string>
#include <vector>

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

// Raw 8N1 at the default rate with flow control: an open without a configuration.
extern const serial_config_t SERIAL_DEFAULT_CONFIG;

struct serial_port_info_t {
    char port[128];        // path to pass to serial_port_open
    char description[128]; // product name, or a fixed text
    char manufacturer[64]; // Windows only; empty elsewhere
    uint16_t vendor_id;    // always 0
    uint16_t product_id;   // always 0
};

// What a call has to say, in the order it arose: errors ('E'), warnings ('W'), news ('I').
struct serial_notes_t {
    struct note {
        char level;
        std::string text; // one line, without its end
    };
    std::vector<note> lines;
    void add(char level, const char *fmt, ...) PRINTF_CHECK(3, 4);
};
// The name the layer's notes go under ("serial"; "serial_win" on Windows).
extern const char SERIAL_NOTE_SOURCE[];

// One port: its descriptor or handle, state, name, configuration and mutex.
struct serial_port;

// A closed port; serial_port_free closes what is open (without notes) and frees it.
serial_port *serial_port_new();
void serial_port_free(serial_port *port);

// Every call below treats a NULL port as one that is not open.
int serial_port_init(serial_port *port, serial_notes_t *notes);
void serial_port_deinit(serial_port *port, serial_notes_t *notes);
// config may be NULL (defaults). A path longer than SERIAL_PORT_NAME_MAX is refused
// with SERIAL_ERR_ARG and leaves an open port as it is.
int serial_port_open(serial_port *port, const char *path, const serial_config_t *config,
                     serial_notes_t *notes);
// Lets queued output drain for at most a short while, then discards what is left and closes.
int serial_port_close(serial_port *port, serial_notes_t *notes);
// 0 when every byte was written within timeout_ms; a device that stops taking bytes ends it
// with SERIAL_ERR_WRITE. A failure's system error number and text go to *error (may be NULL).
int serial_port_write(serial_port *port, const uint8_t *data, uint16_t len, int timeout_ms,
                      serial_notes_t *notes, SysError *error);
// Bytes read (at most size, in one read), 0 when none arrived within timeout_ms,
// SERIAL_ERR_GONE when the device hung up; a failure's number and text go to *error.
int serial_port_read(serial_port *port, uint8_t *buffer, uint16_t size, int timeout_ms,
                     serial_notes_t *notes, SysError *error);
int serial_port_flush(serial_port *port, bool rx, bool tx, serial_notes_t *notes);
// No effect outside Windows, where flow control is set at open.
int serial_port_set_cts_flow(serial_port *port, bool enable, serial_notes_t *notes);
// Number of entries filled; SERIAL_ERR_ARG for no room or no roots, SERIAL_ERR_IO when the
// system cannot list its ports. The roots are Linux's (dev_root "/dev", sys_root
// "/sys/class/tty"); other systems ignore them.
int serial_port_list(const char *dev_root, const char *sys_root, serial_port_info_t *ports,
                     int max_ports, serial_notes_t *notes);

int serial_bytes_available(serial_port *port);
int serial_get_state(serial_port *port);
bool serial_is_open(serial_port *port);
// The open port's name cut to size - 1 ("" when closed).
int serial_get_port_name(serial_port *port, char *buffer, uint16_t size);
