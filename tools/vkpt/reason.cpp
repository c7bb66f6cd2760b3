#include "reason.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/link_kinds.h"
#include "config.h"

namespace vkpt {

namespace {

constexpr uint16_t VCI_PORT = 53983;
constexpr uint16_t RELAY_PORT = 53984;
constexpr size_t CONSOLE_LINES = 4; // of a failed open, at most
constexpr int PROBE_WAIT_MS = 2000; // as long as the library waits for a connection

// "E tag message" of a log line "   12 E tag message"; empty for other levels.
std::string error_part(const std::string &line) {
    size_t i = line.find_first_not_of(' ');
    if (i == std::string::npos || !isdigit(static_cast<unsigned char>(line[i]))) return "";
    i = line.find_first_not_of("0123456789", i);
    if (i == std::string::npos || line.compare(i, 3, " E ") != 0) return "";
    return line.substr(i + 1);
}

// The error lines of `text` that say more than the failure already does, at most the last
// `keep`: the summary of a failed open and the global copy of the last-error text are skipped.
std::vector<std::string> error_lines(const std::string &text, const std::string &last_error,
                                     size_t keep) {
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> found;
    while (std::getline(in, line)) {
        std::string e = error_part(line);
        if (e.empty() || e.rfind("E pt_dll open err=", 0) == 0) continue;
        if (!last_error.empty() && e == "E pt_dll " + last_error) continue;
        found.push_back(e);
    }
    if (found.size() > keep) found.erase(found.begin(), found.end() - keep);
    return found;
}

// The newest log file of a device slot.
std::string newest_log(int slot) {
    const std::string dir = config_dir() + "/vklogs";
    const std::string prefix = "id" + std::to_string(slot) + "_";
    std::pair<time_t, std::string> best{}; // names carry the second a file was opened
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name, path = dir + "/" + name;
            struct stat st;
            if (name.rfind(prefix, 0) != 0 || name.size() < 5 ||
                name.compare(name.size() - 5, 5, ".mlog") != 0 || stat(path.c_str(), &st) != 0)
                continue;
            best = std::max(best, std::make_pair(st.st_mtime, path));
        }
        closedir(d);
    }
    return best.second;
}

// The text of the last session of a log file (from its last header line on).
std::string last_session(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.rfind("\n# v2 ");
    return at == std::string::npos ? text : text.substr(at + 1);
}

// The address and port a device name connects to first: the VCI of "vk0;n127.0.0.5", the
// relay of "vk0;h:relay;u:...". Empty for other links.
std::string connect_address(const std::string &name, uint16_t &port) {
    const size_t relay = name.find(";h:");
    if (relay != std::string::npos) {
        port = RELAY_PORT;
        return name.substr(relay + 3, name.find_first_of(":;", relay + 3) - relay - 3);
    }
    const size_t semi = name.find(';');
    if (semi == std::string::npos || semi + 1 >= name.size() || name[semi + 1] != LINK_TCP)
        return "";
    port = VCI_PORT;
    return name.substr(semi + 2);
}

// One TCP connection attempt: what the address answers on the port.
std::string probe(const std::string &address, uint16_t port) {
    addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
    sockaddr_in to = *reinterpret_cast<sockaddr_in *>(res->ai_addr);
    freeaddrinfo(res);
    to.sin_port = htons(port);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    std::string head = address + " port " + std::to_string(port) + ": ";
    int err = 0;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, PROBE_WAIT_MS) <= 0) {
                close(fd);
                return head + "no answer within " + std::to_string(PROBE_WAIT_MS / 1000) + " s (" +
                       strerror(ETIMEDOUT) + ")";
            }
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
    }
    close(fd);
    return head + (err ? strerror(err) : "accepts connections now");
}

} // namespace

Reason failure_reason(const Failure &f, const std::string &device) {
    Reason r;
    if (f.call.empty()) return r;
    const int slot = last_opened_slot();
    if (slot >= 0) {
        r.file = newest_log(slot);
        if (!r.file.empty()) r.lines = error_lines(last_session(r.file), "", 1);
    }
    if (r.lines.empty()) {
        r.file.clear();
        r.lines = error_lines(library_console(), f.text, CONSOLE_LINES);
    }
    if (f.call == "PassThruOpen" && f.status == ERR_DEVICE_NOT_CONNECTED) {
        uint16_t port = 0;
        const std::string address = connect_address(device, port);
        if (!address.empty()) r.probe = probe(address, port);
    }
    return r;
}

} // namespace vkpt
