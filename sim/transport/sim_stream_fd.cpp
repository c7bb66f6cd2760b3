// Stream over one descriptor, with poll() for every wait.
#include "transport/sim_stream.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vcisim {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `end`, at least 0; -1 stays -1 (no limit).
int left_ms(int timeout_ms, Clock::time_point end) {
    // With end = now + 250 ms and 100 ms already passed, this gives 150. Once the deadline has
    // passed it gives 0, which callers treat as time up.
    if (timeout_ms < 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

class FdStream : public Stream {
  public:
    FdStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
        struct stat st {};
        // Only sockets are written with send(), whose MSG_NOSIGNAL keeps a closed peer from
        // raising SIGPIPE.
        socket_ = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    }
    ~FdStream() override { close(); }

    Read read(uint8_t *buf, size_t cap, size_t &got, int wait_ms, int cancel) override {
        got = 0;
        if (fd_ < 0) return Read::GONE;
        // With no limit the end point is unused, because left_ms returns -1 for a negative
        // timeout.
        auto end = Clock::now() + std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms);
        for (;;) {
            ssize_t n = ::read(fd_, buf, cap);
            if (n > 0) {
                got = static_cast<size_t>(n);
                return Read::BYTES;
            }
            // A zero-byte read is end of file: the peer closed.
            if (n == 0) return Read::GONE;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return Read::GONE; // EIO: pty hung up
            int left = left_ms(wait_ms, end);
            // With wait_ms 0, an empty descriptor returns NOTHING at once, without polling.
            if (left == 0 || !wait(POLLIN, left, cancel)) return Read::NOTHING;
        }
    }

    bool write_all(const uint8_t *data, size_t len, int timeout_ms, int cancel) override {
        auto end = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
        while (len) {
            if (fd_ < 0) return false;
            ssize_t n = socket_ ? ::send(fd_, data, len, MSG_NOSIGNAL) : ::write(fd_, data, len);
            if (n > 0) {
                data += n;
                len -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // A write that accepts zero bytes counts as a failure, so the loop cannot spin
            // forever.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
            int left = left_ms(timeout_ms, end);
            if (left == 0 || !wait(POLLOUT, left, cancel)) return false;
        }
        return true;
    }

    int handle() const override { return fd_; }

    void close() override {
        if (fd_ < 0) return;
        // shutdown ends the connection for the peer even if another copy of the descriptor is
        // still open.
        if (socket_) ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }

    std::string name() const override { return name_; }

  private:
    // Waits for `events` on the descriptor; false when `cancel` polled readable or time ran
    // out. A hang-up or error counts as ready, so the next call reports it.
    bool wait(short events, int wait_ms, int cancel) {
        for (;;) {
            pollfd p[2] = {{fd_, events, 0}, {cancel, POLLIN, 0}};
            // Without a cancel descriptor only the stream's own entry is polled.
            int n = poll(p, cancel >= 0 ? 2 : 1, wait_ms);
            if (n < 0 && errno == EINTR) continue;
            // A poll result of 0 means the time ran out. A readable cancel descriptor wins even
            // when the stream is ready too.
            if (n <= 0 || (p[1].revents & POLLIN)) return false;
            return true;
        }
    }

    int fd_;
    bool socket_ = false;
    std::string name_;
};

} // namespace

std::unique_ptr<Stream> make_fd_stream(int fd, const std::string &name) {
    return std::unique_ptr<Stream>(new FdStream(fd, name));
}

} // namespace vcisim
