// Serial port on a POSIX terminal device (termios); speeds and latency come from the OS file.
#include "platform/serial.h"

#include "log/j2534_log.h"
#include "platform/posix/posix_serial_os.h"
#include "platform/posix/posix_wait.h"
#include "platform/sys_error.h"

#include <cerrno>
#include <cstdio>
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

const char *const TAG = "serial";

std::mutex g_serial_mutex; // guards everything below
int serial_fd = -1;
int serial_state = SERIAL_STATE_CLOSED;
char serial_port_name[SERIAL_PORT_NAME_MAX + 1];
serial_config_t serial_current_config;

const serial_config_t DEFAULT_CONFIG = {SERIAL_DEFAULT_BAUDRATE, true, SERIAL_DEFAULT_TIMEOUT_MS,
                                        SERIAL_DEFAULT_TIMEOUT_MS};

bool is_open_locked() {
    return serial_fd >= 0 && serial_state == SERIAL_STATE_OPEN;
}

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
    serial_state = SERIAL_STATE_CLOSED;
    serial_port_name[0] = '\0';
    return SERIAL_OK;
}

int configure(int fd, const serial_config_t &cfg) {
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        log_line(0, 'E', TAG, "tcgetattr failed: %s\n", sys_strerror(errno));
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
        log_line(0, 'E', TAG, "tcsetattr failed: %s\n", sys_strerror(errno));
        return SERIAL_ERR_CONFIG;
    }
    if (!table) {
        int rc = serial_apply_custom_speed(fd, cfg.baudrate);
        if (rc != SERIAL_OK) return rc;
    }
    tcflush(fd, TCIOFLUSH);
    return SERIAL_OK;
}

} // namespace

int serial_init() {
    return SERIAL_OK;
}

void serial_deinit() {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    close_locked();
}

int serial_open(const char *path, const serial_config_t *config) {
    if (!path) return SERIAL_ERR_ARG;
    size_t len = strnlen(path, SERIAL_PORT_NAME_MAX + 1);
    if (len > SERIAL_PORT_NAME_MAX) {
        log_line(0, 'E', TAG, "Failed to open %s: %s\n", path, sys_strerror(ENAMETOOLONG));
        return SERIAL_ERR_ARG;
    }
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (serial_fd >= 0) {
        log_line(0, 'W', TAG, "Port already open, closing first\n");
        close_locked();
    }

    serial_state = SERIAL_STATE_OPENING;
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_line(0, 'E', TAG, "Failed to open %s: %s\n", path, sys_strerror(errno));
        serial_state = SERIAL_STATE_CLOSED;
        return SERIAL_ERR_OPEN;
    }
    // Closing the port later must not drop the modem lines.
    struct termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        tio.c_cflag &= ~HUPCL;
        tcsetattr(fd, TCSANOW, &tio);
    }
    if (ioctl(fd, TIOCEXCL) != 0)
        log_line(0, 'W', TAG, "Could not set exclusive mode: %s\n", sys_strerror(errno));
    // The descriptor stays non-blocking: every read and write waits through poll, by a deadline.

    const serial_config_t &cfg = config ? *config : DEFAULT_CONFIG;
    int rc = configure(fd, cfg);
    if (rc != SERIAL_OK) {
        close(fd);
        serial_fd = -1;
        serial_state = SERIAL_STATE_CLOSED;
        return rc;
    }

    int rts = TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &rts);
    tcflush(fd, TCIOFLUSH);
    serial_tune_latency(fd);

    serial_fd = fd;
    memcpy(serial_port_name, path, len);
    serial_port_name[len] = '\0';
    serial_current_config = cfg;
    serial_state = SERIAL_STATE_OPEN;
    log_line(0, 'I', TAG, "Opened %s at %d baud\n", path, cfg.baudrate);
    return SERIAL_OK;
}

int serial_open_simple(const char *path, int baudrate, bool cts_flow) {
    serial_config_t cfg = {baudrate > 0 ? baudrate : SERIAL_DEFAULT_BAUDRATE, cts_flow,
                           SERIAL_DEFAULT_TIMEOUT_MS, SERIAL_DEFAULT_TIMEOUT_MS};
    return serial_open(path, &cfg);
}

int serial_close() {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    return close_locked();
}

// Logs the failure and leaves its number as the last error for the caller's text.
static int failed(const char *what, int error, int result) {
    log_line(0, 'E', TAG, "%s failed: %s\n", what, sys_strerror(error));
    errno = error;
    return result;
}

int serial_write(const uint8_t *data, uint16_t len, int timeout_ms) {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (!is_open_locked()) return SERIAL_ERR_NOT_OPEN;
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
            return failed("Write", error, is_hang_up(error) ? SERIAL_ERR_GONE : SERIAL_ERR_WRITE);
        short revents = 0;
        int ready = posix_wait_fd(serial_fd, POLLOUT, deadline, &revents);
        if (ready == 0) return failed("Write", ETIMEDOUT, SERIAL_ERR_WRITE);
        if (ready < 0) return failed("Write", errno, SERIAL_ERR_WRITE);
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) return failed("Write", EIO, SERIAL_ERR_GONE);
    }
    return SERIAL_OK;
}

int serial_read(uint8_t *buffer, uint16_t size, int timeout_ms) {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (!is_open_locked()) return SERIAL_ERR_NOT_OPEN;
    if (!buffer || size == 0) return SERIAL_ERR_ARG;
    short revents = 0;
    int ready = posix_wait_fd(serial_fd, POLLIN,
                              Deadline::in(timeout_ms < 0 ? 0 : static_cast<uint32_t>(timeout_ms)),
                              &revents);
    if (ready < 0) return failed("select", errno, SERIAL_ERR_IO);
    if (ready == 0) return 0;
    if (!(revents & POLLIN)) return failed("Read", EIO, SERIAL_ERR_GONE); // hung up, no data
    ssize_t n = read(serial_fd, buffer, size);
    if (n > 0) return static_cast<int>(n);
    // Readable but nothing to read: the other side has gone.
    if (n == 0) return failed("Read", EIO, SERIAL_ERR_GONE);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return failed("Read", errno, is_hang_up(errno) ? SERIAL_ERR_GONE : SERIAL_ERR_IO);
}

int serial_flush(bool rx, bool tx) {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (!is_open_locked()) return SERIAL_ERR_NOT_OPEN;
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
        log_line(0, 'E', TAG, "tcflush failed: %s\n", sys_strerror(errno));
        return SERIAL_ERR_IO;
    }
    return SERIAL_OK;
}

int serial_bytes_available() {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (!is_open_locked()) return SERIAL_ERR_NOT_OPEN;
    int n = 0;
    if (ioctl(serial_fd, FIONREAD, &n) != 0) return SERIAL_ERR_IO;
    return n;
}

int serial_enable_cts_flow(bool) {
    return SERIAL_OK;
}

int serial_get_state() {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    return serial_state;
}

bool serial_is_open() {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    return is_open_locked();
}

int serial_get_port_name(char *buffer, uint16_t size) {
    if (!buffer || size == 0) return SERIAL_ERR_ARG;
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    snprintf(buffer, size, "%s", serial_port_name);
    return SERIAL_OK;
}
