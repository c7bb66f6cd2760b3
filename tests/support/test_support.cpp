/*
 * Implements the shared test helpers: configuration written under XDG_CONFIG_HOME,
 * pseudo-terminals the simulator serves as serial ports, a TCP listener that never accepts, error
 * texts in the library's format, a watchdog that frees calls stuck on a FIFO, and a thread count
 * read from /proc.
 */
#include "test_support.h"

#include "serial_port.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

bool system_has_ble() {
    return true;
}

std::string config_home() {
    // An unset variable gives an empty string, so derived paths such as "/Morlint" land at the
    // filesystem root.
    const char *v = getenv("XDG_CONFIG_HOME");
    return v ? v : "";
}

void write_current_device(const std::string &sn, const std::string &ip) {
    std::string dir = config_home() + "/Morlint";
    make_dir(dir);
    // With an address the device gets current_interface 0 and one interface of type "n"; without
    // one, only its serial number.
    std::string iface =
        ip.empty() ? "" : R"(,"current_interface":0,"interface":[{"type":"n","ip":")" + ip + "\"}]";
    write_file(dir + "/j2534.json",
               R"({"current_device":0,"devices":[{"sn":")" + sn + "\"" + iface + "}]}");
}

bool runs_without_blocking(const std::string &fifo, const std::function<void()> &fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(3)) == std::future_status::ready) return true;
    // Ignored so that a writer still blocked on the FIFO gets EPIPE instead of the process dying
    // when this end closes.
    auto old = signal(SIGPIPE, SIG_IGN);
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // Opening read-write without blocking gives a blocked open its other end; the reads then
        // drain what a blocked writer left in the FIFO.
        int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        char buf[4096];
        while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
        }
        if (fd >= 0) close(fd);
    }
    signal(SIGPIPE, old);
    // Reached only after fn has ended, so the future's destruction does not wait; a call that
    // needed releasing counts as blocked.
    return false;
}

int open_pty(std::string *slave) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char path[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, path, sizeof path) != 0) {
        // Any failing step closes the master and returns -1, leaving *slave untouched.
        if (master >= 0) close(master);
        return -1;
    }
    *slave = path;
    return master;
}

namespace {
std::string system_error_text(int number) {
    char text[300];
    // ETIMEDOUT, 110 on Linux, gives "0x6E - " followed by strerror's text.
    snprintf(text, sizeof text, "0x%X - %s", static_cast<unsigned>(number), strerror(number));
    return text;
}
} // namespace

std::string timed_out_text() {
    return system_error_text(ETIMEDOUT);
}

std::string reset_text() {
    return system_error_text(ECONNRESET);
}

SilentListener::SilentListener(const std::string &addr, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // A long backlog: many probes may connect at once, and none is ever accepted.
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) == 1 &&
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(fd, 128) == 0)
        socket_ = fd;
    else if (fd >= 0)
        close(fd);
}

SilentListener::~SilentListener() {
    if (socket_ != -1) close(static_cast<int>(socket_));
}

bool serve_serial_port(vcisim::Simulator &sim, std::string *port) {
    int master = open_pty(port);
    // The master goes to the simulator; *port keeps the slave path the library opens.
    return master >= 0 && sim.serve_fd(master, "pty " + *port);
}

bool serve_lasting_serial_port(vcisim::Simulator &sim, std::string *port) {
    // The counter gives each call its own link name: tty0, tty1 and so on.
    static std::atomic<unsigned> n{0};
    std::string link = config_home() + "/tty" + std::to_string(n++);
    char path[256];
    if (!sim.serve_pty_at(link)) return false;
    // The link's target is the port's name; readlink adds no terminating NUL, so the string is
    // built from len.
    ssize_t len = readlink(link.c_str(), path, sizeof path - 1);
    if (len <= 0) return false;
    *port = std::string(path, static_cast<size_t>(len));
    return true;
}

int thread_count() {
    // A thread that was just joined can stay listed for a moment as dead or zombie: not counted.
    // Nor are an in-process simulator's, which start and end with the hosts it serves.
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string stat = read_file(std::string("/proc/self/task/") + e->d_name + "/stat");
            // A stat line reads "pid (name) state ...": the last ')' ends the name, and the state
            // letter sits two characters after it, as "S" in "42 (worker) S 1".
            size_t end = stat.rfind(')');
            if (end == std::string::npos || end + 2 >= stat.size()) continue; // already gone
            size_t name = stat.find('(') + 1;
            if (stat.compare(name, 7, "vci-sim") == 0) continue;
            // Zombie ('Z') and dead ('X') threads are not counted.
            n += stat[end + 2] != 'Z' && stat[end + 2] != 'X';
        }
        closedir(d);
    }
    return n;
}

} // namespace testsupport
