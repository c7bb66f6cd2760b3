// Per-OS pieces of the POSIX serial layer (Linux and macOS files implement them).
#pragma once

#include "platform/serial.h"

#include <cstddef>
#include <termios.h>

struct serial_speed_entry {
    int baud;
    speed_t speed;
};

// The OS's table of rates with a speed constant; every other rate is a custom rate.
const serial_speed_entry *serial_speed_table(size_t *count);
// Sets a custom rate on a descriptor whose settings were just applied at 115200.
// 0 when the port may be used (at baud, or at 115200 after a warning), -3 on failure.
int serial_apply_custom_speed(int fd, int baud, serial_notes_t *notes);
// Latency tuning after open; failures are ignored.
void serial_tune_latency(int fd);
