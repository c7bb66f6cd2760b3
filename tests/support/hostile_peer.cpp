/*
 * Implements the hostile peer: one thread relays bytes between the library's end (host_) and the
 * simulated VCI (vci_), and changes only the VCI-to-library direction according to the mode.
 * listen() binds a listener and starts a thread that waits for the library to connect, dials the
 * VCI and then runs the relay; pump() adopts two ready descriptors and starts the relay at once.
 * The mode is reloaded on every pass, so set() takes effect from the next poll. The destructor
 * raises stop_, joins the thread and closes whatever descriptors are still open.
 */
#include "hostile_peer.h"

#include <arpa/inet.h>
#include <chrono>
#include <deque>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Loops over short writes; an error or a zero-byte write returns false and leaves the rest unsent.
bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

sockaddr_in address(const std::string &addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    return sa;
}

// Noise with a start marker in it, then the head of a frame whose rest never comes.
const uint8_t GARBAGE_BYTES[] = {0x13, 0x37, 0x55, 0x00, 0xAA, 0x55, 0x49, 0x40, 0x20, 0x01, 0x02};

} // namespace

bool HostilePeer::listen(const std::string &addr, uint16_t port, const std::string &vci_addr) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1, small = 4096;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa = address(addr, port);
    if (bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 4) != 0)
        return false;
    port_ = port;
    vci_addr_ = vci_addr;
    host_is_socket_ = true;
    thread_ = std::thread([this] {
        pollfd p = {listener_, POLLIN, 0};
        // Polls in 50 ms slices so that a destructor's stop_ is seen even when no library ever
        // connects.
        while (!stop_.load() && poll(&p, 1, 50) == 0) {
        }
        if (stop_.load()) return;
        host_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        vci_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The VCI is dialled at vci_addr_ on the same port the peer itself listens on.
        sockaddr_in to = address(vci_addr_, port_);
        // On failure the thread just ends; the descriptors it opened are closed by the destructor.
        if (host_ < 0 || connect(vci_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return;
        run();
    });
    return true;
}

void HostilePeer::pump(int pty_master, int vci_fd) {
    host_ = pty_master;
    vci_ = vci_fd;
    thread_ = std::thread([this] { run(); });
}

void HostilePeer::vanish() {
    if (host_is_socket_) {
        // Linger on with a zero timeout makes close() send a TCP reset instead of an orderly FIN;
        // a pty master has no such option.
        linger reset = {1, 0};
        setsockopt(host_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close(host_);
    host_ = -1;
}

void HostilePeer::run() {
    using Clock = std::chrono::steady_clock;
    std::deque<uint8_t> slow;
    Clock::time_point next_byte = Clock::now();
    uint8_t buf[65536];
    while (!stop_.load() && host_ >= 0) {
        Mode m = mode_.load();
        // With no events asked for, the library's data stays unread and fills the small buffer;
        // hang-ups and errors are still reported by poll.
        pollfd p[2] = {{host_, static_cast<short>(m == STOP_READING ? 0 : POLLIN), 0},
                       {vci_, POLLIN, 0}};
        // With bytes queued, poll only until the next one is due: 120 ms ahead gives a 120 ms
        // wait, an overdue byte gives 0.
        int wait = 50;
        if (!slow.empty()) {
            auto due =
                std::chrono::duration_cast<std::chrono::milliseconds>(next_byte - Clock::now());
            wait = due.count() < 0 ? 0 : static_cast<int>(due.count());
        }
        poll(p, 2, wait);
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(host_, buf, sizeof buf);
            // A zero read (library closed) or a failed forward ends the relay.
            if (n <= 0 || !write_all(vci_, buf, static_cast<size_t>(n))) break;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(vci_, buf, sizeof buf);
            if (n <= 0) break;
            size_t len = static_cast<size_t>(n);
            if (m == TRICKLE) {
                // A queue that was empty makes its first byte due immediately.
                if (slow.empty()) next_byte = Clock::now();
                slow.insert(slow.end(), buf, buf + len);
            } else if (m == VANISH) {
                // Sends half the chunk, 10 bytes giving 5; a 1-byte chunk still sends its one
                // byte.
                write_all(host_, buf, len > 1 ? len / 2 : 1);
                vanish();
                break;
            } else if (m == GARBAGE) {
                // Each VCI chunk, whatever its size, is replaced by the same fixed bytes.
                write_all(host_, GARBAGE_BYTES, sizeof GARBAGE_BYTES);
            } else {
                write_all(host_, buf, len);
            }
        }
        // At most one queued byte per pass, the next due TRICKLE_MS later.
        if (!slow.empty() && Clock::now() >= next_byte) {
            write_all(host_, &slow.front(), 1);
            slow.pop_front();
            next_byte = Clock::now() + std::chrono::milliseconds(TRICKLE_MS);
        }
    }
}

HostilePeer::~HostilePeer() {
    // The relay loop and the accept wait check stop_ at least every 50 ms, so the join returns
    // soon.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, host_, vci_})
        if (fd >= 0) close(fd);
}

} // namespace testsupport
