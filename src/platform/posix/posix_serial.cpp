// Serial port on a POSIX terminal device (termios); speeds and latency come from the OS file.
#include "platform/serial.h"

#include "log/j2534_log.h"
#include "platform/posix/posix_serial_os.h"
#include "platform/sys_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/select.h>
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

void set_blocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

int close_locked() {
    if (serial_fd < 0) return SERIAL_ERR_NOT_OPEN;
    set_blocking(serial_fd);
    tcdrain(serial_fd);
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
    set_blocking(fd);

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

int serial_write(const uint8_t *data, uint16_t len) {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (!is_open_locked()) return SERIAL_ERR_NOT_OPEN;
    if (!data || len == 0) return SERIAL_ERR_ARG;
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(serial_fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            usleep(1000);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            log_line(0, 'E', TAG, "Write failed: %s\n", sys_strerror(n < 0 ? errno : EIO));
            return SERIAL_ERR_WRITE;
        }
    }
    return SERIAL_OK;
}

int serial_read(uint8_t *buffer, uint16_t size, int timeout_ms) {
    std::lock_guard<std::mutex> lock(g_serial_mutex);
    if (!is_open_locked()) return SERIAL_ERR_NOT_OPEN;
    if (!buffer || size == 0) return SERIAL_ERR_ARG;
    if (serial_fd >= FD_SETSIZE) {
        log_line(0, 'E', TAG, "select failed: %s\n", sys_strerror(EBADF));
        return SERIAL_ERR_IO;
    }
    if (timeout_ms < 0) timeout_ms = 0;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(serial_fd, &readable);
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    int rc = select(serial_fd + 1, &readable, nullptr, nullptr, &tv);
    if (rc < 0) {
        log_line(0, 'E', TAG, "select failed: %s\n", sys_strerror(errno));
        return SERIAL_ERR_IO;
    }
    if (rc == 0) return 0;
    ssize_t n = read(serial_fd, buffer, size);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        log_line(0, 'E', TAG, "Read failed: %s\n", sys_strerror(errno));
        return SERIAL_ERR_IO;
    }
    return static_cast<int>(n);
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
