#include "test_support.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

namespace testsupport {

std::string unique_loopback() {
    static std::atomic<unsigned> counter{0};
    unsigned pid = static_cast<unsigned>(getpid());
    unsigned n = ++counter;
    // 127.<pid high>.<pid low>.<n>: distinct per process, 1..254 per process.
    return "127." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF) + "." +
           std::to_string(1 + (n - 1) % 254);
}

bool in_test_netns() {
    const char *v = getenv("J2534VK_NETNS");
    return v && std::string(v) == "1";
}

std::string config_home() {
    const char *v = getenv("XDG_CONFIG_HOME");
    return v ? v : "";
}

bool runs_without_blocking(const std::string &fifo, const std::function<void()> &fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(3)) == std::future_status::ready) return true;
    auto old = signal(SIGPIPE, SIG_IGN);
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        char buf[4096];
        while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
        }
        if (fd >= 0) close(fd);
    }
    signal(SIGPIPE, old);
    return false;
}

int open_pty(std::string *slave) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char path[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, path, sizeof path) != 0) {
        if (master >= 0) close(master);
        return -1;
    }
    *slave = path;
    return master;
}

int thread_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

} // namespace testsupport
