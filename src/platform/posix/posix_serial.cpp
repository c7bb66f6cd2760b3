// Serial port on a POSIX terminal device (termios); speeds and latency come from the OS file.
#include "platform/serial.h"

#include "platform/common/serial_shared.h"
#include "platform/posix/posix_serial_os.h"
#include "platform/posix/posix_wait.h"
#include "platform/sys_error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The speed constant of a rate in the OS's table; false for a custom rate.
bool speed_constant(int baud, speed_t *speed) {
    size_t count = 0;
    const serial_speed_entry *table = serial_speed_table(&count);
    for (size_t i = 0; i < count; ++i) {
        if (table[i].baud == baud) {
            *speed = table[i].speed;
            return true;
        }
    }
    return false;
}

int serial_fd = -1; // guarded by g_serial.mutex

// How long a close lets queued output go before it discards the rest: a device that stopped
// taking bytes cannot hold the close.
constexpr uint32_t CLOSE_DRAIN_MS = 200;
constexpr useconds_t CLOSE_DRAIN_STEP_US = 5000;

// Errors after which the descriptor is of no more use: the device hung up or went away.
bool is_hang_up(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE;
}

int close_locked() {
    if (serial_fd < 0) return SERIAL_ERR_NOT_OPEN;
    Deadline drain = Deadline::in(CLOSE_DRAIN_MS);
    int queued = 0;
    while (ioctl(serial_fd, TIOCOUTQ, &queued) == 0 && queued > 0 && !drain.passed())
        usleep(CLOSE_DRAIN_STEP_US);
    tcflush(serial_fd, TCIOFLUSH);
    close(serial_fd);
    serial_fd = -1;
    g_serial.closed();
    return SERIAL_OK;
}

int configure(int fd, const serial_config_t &cfg, serial_notes_t *notes) {
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        notes->add('E', "tcgetattr failed: %s", sys_strerror(errno));
        return SERIAL_ERR_CONFIG;
    }
    tio.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
    tio.c_oflag &= ~OPOST;
    tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    if (cfg.cts_flow)
        tio.c_cflag |= CRTSCTS;
    else
        tio.c_cflag &= ~CRTSCTS;
    tio.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHONL);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 1;

    speed_t speed = B115200; // for a custom rate; the OS file sets the exact rate afterwards
    bool table = speed_constant(cfg.baudrate, &speed);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        notes->add('E', "tcsetattr failed: %s", sys_strerror(errno));
        return SERIAL_ERR_CONFIG;
    }
    if (!table) {
        int rc = serial_apply_custom_speed(fd, cfg.baudrate, notes);
        if (rc != SERIAL_OK) return rc;
    }
    tcflush(fd, TCIOFLUSH);
    return SERIAL_OK;
}

// Leaves the failure's number as the last error for the caller's text.
int failed(const char *what, int error, int result, serial_notes_t *notes) {
    notes->add('E', "%s failed: %s", what, sys_strerror(error));
    errno = error;
    return result;
}

} // namespace

const char SERIAL_NOTE_SOURCE[] = "serial";

int serial_port_init(serial_notes_t *) {
    return SERIAL_OK;
}

void serial_port_deinit(serial_notes_t *) {
    std::lock_guard<std::mutex> lock(g_serial.mutex);
    close_locked();
}

int serial_port_open(const char *path, const serial_config_t *config, serial_notes_t *notes) {
    if (!path) return SERIAL_ERR_ARG;
    size_t len = strnlen(path, SERIAL_PORT_NAME_MAX + 1);
    if (len > SERIAL_PORT_NAME_MAX) {
        notes->add('E', "Failed to open %s: %s", path, sys_strerror(ENAMETOOLONG));
        return SERIAL_ERR_ARG;
    }
    std::lock_guard<std::mutex> lock(g_serial.mutex);
    if (serial_fd >= 0) {
        notes->add('W', "Port already open, closing first");
        close_locked();
    }

    g_serial.state = SERIAL_STATE_OPENING;
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        notes->add('E', "Failed to open %s: %s", path, sys_strerror(errno));
        g_serial.state = SERIAL_STATE_CLOSED;
        return SERIAL_ERR_OPEN;
    }
    // Closing the port later must not drop the modem lines.
    struct termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        tio.c_cflag &= ~HUPCL;
        tcsetattr(fd, TCSANOW, &tio);
    }
    if (ioctl(fd, TIOCEXCL) != 0)
        notes->add('W', "Could not set exclusive mode: %s", sys_strerror(errno));
    // The descriptor stays non-blocking: every read and write waits through poll, by a deadline.

    const serial_config_t &cfg = config ? *config : SERIAL_DEFAULT_CONFIG;
    int rc = configure(fd, cfg, notes);
    if (rc != SERIAL_OK) {
        close(fd);
        serial_fd = -1;
        g_serial.state = SERIAL_STATE_CLOSED;
        return rc;
    }

    int rts = TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &rts);
    tcflush(fd, TCIOFLUSH);
    serial_tune_latency(fd);

    serial_fd = fd;
    g_serial.opened(path, len);
    notes->add('I', "Opened %s at %d baud", path, cfg.baudrate);
    return SERIAL_OK;
}

int serial_port_close(serial_notes_t *) {
    std::lock_guard<std::mutex> lock(g_serial.mutex);
    return close_locked();
}

int serial_port_write(const uint8_t *data, uint16_t len, int timeout_ms, serial_notes_t *notes) {
    std::lock_guard<std::mutex> lock(g_serial.mutex);
    if (!g_serial.is_open()) return SERIAL_ERR_NOT_OPEN;
    if (!data || len == 0) return SERIAL_ERR_ARG;
    Deadline deadline = Deadline::in(timeout_ms < 0 ? 0 : static_cast<uint32_t>(timeout_ms));
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(serial_fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        int error = n < 0 ? errno : EIO;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            return failed("Write", error, is_hang_up(error) ? SERIAL_ERR_GONE : SERIAL_ERR_WRITE,
                          notes);
        short revents = 0;
        int ready = posix_wait_fd(serial_fd, POLLOUT, deadline, &revents);
        if (ready == 0) return failed("Write", ETIMEDOUT, SERIAL_ERR_WRITE, notes);
        if (ready < 0) return failed("Write", errno, SERIAL_ERR_WRITE, notes);
        if (revents & (POLLHUP | POLLERR | POLLNVAL))
            return failed("Write", EIO, SERIAL_ERR_GONE, notes);
    }
    return SERIAL_OK;
}

int serial_port_read(uint8_t *buffer, uint16_t size, int timeout_ms, serial_notes_t *notes) {
    std::lock_guard<std::mutex> lock(g_serial.mutex);
    if (!g_serial.is_open()) return SERIAL_ERR_NOT_OPEN;
    if (!buffer || size == 0) return SERIAL_ERR_ARG;
    short revents = 0;
    int ready = posix_wait_fd(serial_fd, POLLIN,
                              Deadline::in(timeout_ms < 0 ? 0 : static_cast<uint32_t>(timeout_ms)),
                              &revents);
    if (ready < 0) return failed("select", errno, SERIAL_ERR_IO, notes);
    if (ready == 0) return 0;
    if (!(revents & POLLIN)) return failed("Read", EIO, SERIAL_ERR_GONE, notes); // hung up
    ssize_t n = read(serial_fd, buffer, size);
    if (n > 0) return static_cast<int>(n);
    // Readable but nothing to read: the other side has gone.
    if (n == 0) return failed("Read", EIO, SERIAL_ERR_GONE, notes);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return failed("Read", errno, is_hang_up(errno) ? SERIAL_ERR_GONE : SERIAL_ERR_IO, notes);
}

int serial_port_flush(bool rx, bool tx, serial_notes_t *notes) {
    std::lock_guard<std::mutex> lock(g_serial.mutex);
    if (!g_serial.is_open()) return SERIAL_ERR_NOT_OPEN;
    int which;
    if (rx && tx)
        which = TCIOFLUSH;
    else if (rx)
        which = TCIFLUSH;
    else if (tx)
        which = TCOFLUSH;
    else
        return SERIAL_OK;
    if (tcflush(serial_fd, which) != 0) {
        notes->add('E', "tcflush failed: %s", sys_strerror(errno));
        return SERIAL_ERR_IO;
    }
    return SERIAL_OK;
}

int serial_bytes_available() {
    std::lock_guard<std::mutex> lock(g_serial.mutex);
    if (!g_serial.is_open()) return SERIAL_ERR_NOT_OPEN;
    int n = 0;
    if (ioctl(serial_fd, FIONREAD, &n) != 0) return SERIAL_ERR_IO;
    return n;
}

int serial_port_set_cts_flow(bool, serial_notes_t *) {
    return SERIAL_OK;
}
