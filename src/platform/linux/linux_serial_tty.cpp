// Linux serial speeds and latency: the full speed table, termios2 for other rates,
// the driver's low-latency flag.
#include "platform/linux/linux_termios2.h"
#include "platform/posix/posix_serial_os.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace {

// Pairs each bit rate with its termios speed constant, ascending from 9600 to 4000000.
const serial_speed_entry SPEEDS[] = {
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

// A refused speed may have left another speed behind.
void restore_115200(int fd) {
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) return;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    // The tcsetattr result is ignored, since there is nothing left to fall back to.
    tcsetattr(fd, TCSANOW, &tio);
}

} // namespace

const serial_speed_entry *serial_speed_table(size_t *count) {
    *count = sizeof SPEEDS / sizeof SPEEDS[0];
    return SPEEDS;
}

int serial_apply_custom_speed(int fd, int baud, serial_notes_t *notes) {
    switch (serial_set_custom_speed(fd, baud)) {
    case 0:
        notes->add('I', "Set custom baudrate via serial_struct: %d", baud);
        break;
    // -1 means TCGETS2 failed, so the line was never touched and keeps its old speed; any other
    // failure may have changed it, so 115200 is set back.
    case -1:
        notes->add('W', "Custom baudrate %d not supported, using 115200", baud);
        break;
    default:
        restore_115200(fd);
        notes->add('W', "Failed to set custom baudrate %d, using 115200", baud);
        break;
    }
    // Always 0: a refused rate is only noted as a warning, never returned as an error.
    return 0;
}

void serial_tune_latency(int fd) {
    struct serial_struct ss;
    // A driver without serial_struct support fails TIOCGSERIAL, and the port keeps its latency as
    // it was.
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
    ss.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &ss);
}
