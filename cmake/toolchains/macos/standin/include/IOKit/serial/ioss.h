/* Stand-in, written for this project: the serial driver requests for an exact speed and for
   the receive latency. */
#pragma once

#include <sys/ioccom.h>
#include <termios.h>

#define IOSSIOSPEED _IOW('T', 2, speed_t)
#define IOSSDATALAT _IOW('T', 0, unsigned long)
