// Per-OS pieces of the POSIX serial layer (Linux and macOS files implement them).
#pragma once

#include <termios.h>

// The speed constant of a rate in the OS's speed table; false for a custom rate.
bool serial_speed_constant(int baud, speed_t *speed);
// Sets a custom rate on a descriptor whose settings were just applied at 115200.
// 0 when the port may be used (at baud, or at 115200 after a logged warning), -3 on failure.
int serial_apply_custom_speed(int fd, int baud);
// Latency tuning after open; failures are ignored.
void serial_tune_latency(int fd);
