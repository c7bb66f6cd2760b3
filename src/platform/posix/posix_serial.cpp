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

// How long a close lets queued output go before it discards the rest: a device that stopped
// taking bytes cannot hold the close.
constexpr uint32_t CLOSE_DRAIN_MS = 200;
// The pause between checks of the output queue, so at most about 40 checks fit into the 200 ms
// drain (200 / 5).
constexpr useconds_t CLOSE_DRAIN_STEP_US = 5000;

// Errors after which the descriptor is of no more use: the device hung up or went away.
bool is_hang_up(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE;
}

} // namespace

// One port: the shared part (state, name, configuration and mutex) plus the terminal descriptor,
// which is -1 whenever the port is closed.
struct serial_port {
    SerialShared shared;
    int fd = -1; // guarded by shared.mutex
};

namespace {

// The caller must hold shared.mutex. Checks the driver's output queue (TIOCOUTQ) every 5 ms until
// it is empty, the ioctl fails or 200 ms pass, then discards both directions and closes. A port
// that is not open gives SERIAL_ERR_NOT_OPEN, so a second close does nothing.
int close_locked(serial_port *port) {
    if (port->fd < 0) return SERIAL_ERR_NOT_OPEN;
    Deadline drain = Deadline::in(CLOSE_DRAIN_MS);
    int queued = 0;
    while (ioctl(port->fd, TIOCOUTQ, &queued) == 0 && queued > 0 && !drain.passed())
        usleep(CLOSE_DRAIN_STEP_US);
    tcflush(port->fd, TCIOFLUSH);
    close(port->fd);
    port->fd = -1;
    port->shared.closed();
    return SERIAL_OK;
}

// Puts the descriptor in raw 8N1 mode. It turns off input translation, software flow control and
// output processing, sets 8 data bits with one stop bit and no parity, and ignores modem lines for
// open (CLOCAL). It also enables the receiver and turns off echo, signals and line editing.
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
    // With no minimum byte count and a tenth-of-a-second timer, a read never waits to collect a
    // set number of bytes.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 1;

    speed_t speed = B115200; // for a custom rate; the OS file sets the exact rate afterwards
    // Example: a rate missing from the OS table is applied as B115200 here.
    // serial_apply_custom_speed then sets the exact rate, which needs the other settings already
    // in place.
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
    // Discards anything that arrived or was queued under the previous settings.
    tcflush(fd, TCIOFLUSH);
    return SERIAL_OK;
}

// The failure's note, its number and text in *out, and its number as the last error.
int failed(const char *what, int error, int result, serial_notes_t *notes, SysError *out) {
    notes->add('E', "%s failed: %s", what, sys_strerror(error));
    if (out) {
        out->set_system(error);
        out->code = result;
    }
    // Set last, so the caller sees this error in errno even if filling in the note changed it.
    errno = error;
    return result;
}

} // namespace

const char SERIAL_NOTE_SOURCE[] = "serial";

SerialShared &serial_shared_of(serial_port *port) {
    return port->shared;
}

serial_port *serial_port_new() {
    return new serial_port;
}

// Closes any open port through deinit, dropping its notes, then frees the handle.
void serial_port_free(serial_port *port) {
    serial_notes_t unread;
    serial_port_deinit(port, &unread);
    delete port;
}

// Nothing to prepare on POSIX; the handle can be used as soon as serial_port_new returns.
int serial_port_init(serial_port *, serial_notes_t *) {
    return SERIAL_OK;
}

// Closes under the port's mutex. A port that is not open is left as it is.
void serial_port_deinit(serial_port *port, serial_notes_t *) {
    if (!port) return;
    std::lock_guard<std::mutex> lock(port->shared.mutex);
    close_locked(port);
}

int serial_port_open(serial_port *port, const char *path, const serial_config_t *config,
                     serial_notes_t *notes) {
    if (!path || !port) return SERIAL_ERR_ARG;
    // strnlen reads at most 128 bytes, so a huge path is not scanned to its end. A 127-character
    // path passes and a 128-character one is refused. The refusal comes before the mutex is taken,
    // so an open port is left untouched.
    size_t len = strnlen(path, SERIAL_PORT_NAME_MAX + 1);
    if (len > SERIAL_PORT_NAME_MAX) {
        notes->add('E', "Failed to open %s: %s", path, sys_strerror(ENAMETOOLONG));
        return SERIAL_ERR_ARG;
    }
    std::lock_guard<std::mutex> lock(port->shared.mutex);
    // Reopening a handle first closes its old descriptor, including the drain.
    if (port->fd >= 0) {
        notes->add('W', "Port already open, closing first");
        close_locked(port);
    }

    // OPENING marks the attempt. Each failure below puts the state back to CLOSED, and fd is still
    // -1 at that point.
    port->shared.state = SERIAL_STATE_OPENING;
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        notes->add('E', "Failed to open %s: %s", path, sys_strerror(errno));
        port->shared.state = SERIAL_STATE_CLOSED;
        return SERIAL_ERR_OPEN;
    }
    // Closing the port later must not drop the modem lines.
    struct termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        tio.c_cflag &= ~HUPCL;
        tcsetattr(fd, TCSANOW, &tio);
    }
    // TIOCEXCL makes further opens of this terminal fail. A device that refuses it is still used,
    // with a warning.
    if (ioctl(fd, TIOCEXCL) != 0)
        notes->add('W', "Could not set exclusive mode: %s", sys_strerror(errno));
    // The descriptor stays non-blocking: every read and write waits through poll, by a deadline.

    const serial_config_t &cfg = config ? *config : SERIAL_DEFAULT_CONFIG;
    // A NULL config opens with SERIAL_DEFAULT_CONFIG. A failed configuration closes the new
    // descriptor before returning its code.
    int rc = configure(fd, cfg, notes);
    if (rc != SERIAL_OK) {
        close(fd);
        port->shared.state = SERIAL_STATE_CLOSED;
        return rc;
    }

    // Raises RTS once the line settings are in place.
    int rts = TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &rts);
    // A second flush drops anything that arrived while RTS was being raised.
    tcflush(fd, TCIOFLUSH);
    serial_tune_latency(fd);

    // fd is stored only after every step has succeeded. opened() then records the name, its length
    // and the configuration.
    port->fd = fd;
    port->shared.opened(path, len, cfg);
    notes->add('I', "Opened %s at %d baud", path, cfg.baudrate);
    return SERIAL_OK;
}

int serial_port_close(serial_port *port, serial_notes_t *) {
    if (!port) return SERIAL_ERR_NOT_OPEN;
    std::lock_guard<std::mutex> lock(port->shared.mutex);
    return close_locked(port);
}

int serial_port_write(serial_port *port, const uint8_t *data, uint16_t len, int timeout_ms,
                      serial_notes_t *notes, SysError *error_out) {
    if (!port) return SERIAL_ERR_NOT_OPEN;
    std::lock_guard<std::mutex> lock(port->shared.mutex);
    if (!port->shared.is_open()) return SERIAL_ERR_NOT_OPEN;
    if (!data || len == 0) return SERIAL_ERR_ARG;
    // A negative timeout counts as 0, so a write that cannot finish at once fails with ETIMEDOUT
    // at its first wait. One deadline covers every wait, so timeout_ms bounds the whole write
    // rather than each chunk.
    Deadline deadline = Deadline::in(timeout_ms < 0 ? 0 : static_cast<uint32_t>(timeout_ms));
    size_t done = 0;
    // Example: 300 bytes with 200 already taken leaves 100 to write from offset 200. A zero return
    // from write counts as EIO.
    while (done < len) {
        ssize_t n = write(port->fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        int error = n < 0 ? errno : EIO;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            return failed("Write", error, is_hang_up(error) ? SERIAL_ERR_GONE : SERIAL_ERR_WRITE,
                          notes, error_out);
        short revents = 0;
        // The driver cannot take more bytes yet. Wait until it can, the deadline passes, or the
        // line reports a hang-up or error.
        int ready = posix_wait_fd(port->fd, POLLOUT, deadline, &revents);
        if (ready == 0) return failed("Write", ETIMEDOUT, SERIAL_ERR_WRITE, notes, error_out);
        if (ready < 0) return failed("Write", errno, SERIAL_ERR_WRITE, notes, error_out);
        if (revents & (POLLHUP | POLLERR | POLLNVAL))
            return failed("Write", EIO, SERIAL_ERR_GONE, notes, error_out);
    }
    return SERIAL_OK;
}

int serial_port_read(serial_port *port, uint8_t *buffer, uint16_t size, int timeout_ms,
                     serial_notes_t *notes, SysError *error_out) {
    if (!port) return SERIAL_ERR_NOT_OPEN;
    std::lock_guard<std::mutex> lock(port->shared.mutex);
    if (!port->shared.is_open()) return SERIAL_ERR_NOT_OPEN;
    if (!buffer || size == 0) return SERIAL_ERR_ARG;
    short revents = 0;
    // One wait and at most one read: the call returns whatever a single read gives, up to size,
    // not a filled buffer.
    int ready = posix_wait_fd(port->fd, POLLIN,
                              Deadline::in(timeout_ms < 0 ? 0 : static_cast<uint32_t>(timeout_ms)),
                              &revents);
    if (ready < 0) return failed("select", errno, SERIAL_ERR_IO, notes, error_out);
    if (ready == 0) return 0;
    if (!(revents & POLLIN)) // hung up
        return failed("Read", EIO, SERIAL_ERR_GONE, notes, error_out);
    ssize_t n = read(port->fd, buffer, size);
    if (n > 0) return static_cast<int>(n);
    // Readable but nothing to read: the other side has gone.
    if (n == 0) return failed("Read", EIO, SERIAL_ERR_GONE, notes, error_out);
    // An interrupted read, or EAGAIN after the poll reported the port readable, counts as nothing
    // received rather than as a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return failed("Read", errno, is_hang_up(errno) ? SERIAL_ERR_GONE : SERIAL_ERR_IO, notes,
                  error_out);
}

// rx discards unread input and tx discards unsent output. With neither set, nothing is flushed and
// SERIAL_OK is returned.
int serial_port_flush(serial_port *port, bool rx, bool tx, serial_notes_t *notes) {
    if (!port) return SERIAL_ERR_NOT_OPEN;
    std::lock_guard<std::mutex> lock(port->shared.mutex);
    if (!port->shared.is_open()) return SERIAL_ERR_NOT_OPEN;
    int which;
    if (rx && tx)
        which = TCIOFLUSH;
    else if (rx)
        which = TCIFLUSH;
    else if (tx)
        which = TCOFLUSH;
    else
        return SERIAL_OK;
    if (tcflush(port->fd, which) != 0) {
        notes->add('E', "tcflush failed: %s", sys_strerror(errno));
        return SERIAL_ERR_IO;
    }
    return SERIAL_OK;
}

// The count of received bytes waiting in the driver (FIONREAD), or a negative error code.
int serial_bytes_available(serial_port *port) {
    if (!port) return SERIAL_ERR_NOT_OPEN;
    std::lock_guard<std::mutex> lock(port->shared.mutex);
    if (!port->shared.is_open()) return SERIAL_ERR_NOT_OPEN;
    int n = 0;
    if (ioctl(port->fd, FIONREAD, &n) != 0) return SERIAL_ERR_IO;
    return n;
}

// Flow control is fixed by configure at open, so this call changes nothing here.
int serial_port_set_cts_flow(serial_port *, bool, serial_notes_t *) {
    return SERIAL_OK;
}
