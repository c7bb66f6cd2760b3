// Line speeds outside the termios speed table (Linux termios2).
#pragma once

// Sets input and output speed to baud. 0 when set and read back, -1 when the driver
// has no termios2 settings, -2 when the speed was refused.
int serial_set_custom_speed(int fd, int baud);
// The output speed in bit/s, -1 when it cannot be read.
int serial_get_line_speed(int fd);
