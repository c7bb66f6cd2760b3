// macOS serial speeds and latency: a short speed table, IOSSIOSPEED for every other rate.
#include "platform/posix/posix_serial_os.h"
#include "platform/sys_error.h"

#include <IOKit/serial/ioss.h>
#include <cerrno>
#include <sys/ioctl.h>
#include <termios.h>

namespace {

// Rates from 9600 to 230400 with their termios constants.
const serial_speed_entry SPEEDS[] = {
    {9600, B9600},   {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400},
};

} // namespace

const serial_speed_entry *serial_speed_table(size_t *count) {
    *count = sizeof SPEEDS / sizeof SPEEDS[0];
    return SPEEDS;
}

// IOSSIOSPEED takes the rate in bit/s as a speed_t; a failure is noted with errno's text and
// returned as -3.
int serial_apply_custom_speed(int fd, int baud, serial_notes_t *notes) {
    speed_t speed = static_cast<speed_t>(baud);
    if (ioctl(fd, IOSSIOSPEED, &speed) != 0) {
        notes->add('E', "IOSSIOSPEED failed for %d baud: %s", baud, sys_strerror(errno));
        return -3;
    }
    return 0;
}

void serial_tune_latency(int fd) {
    // A latency of 0 microseconds asks the driver to hand over received data at once; the ioctl's
    // result is not checked.
    unsigned long latency_us = 0;
    ioctl(fd, IOSSDATALAT, &latency_us);
}
