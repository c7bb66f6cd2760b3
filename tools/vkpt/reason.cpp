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

#include "config.h"

namespace vkpt {

namespace {

constexpr uint16_t VCI_PORT = 53983;
constexpr int PROBE_WAIT_MS = 2000; // as long as the library waits for a connection

// "E tag message" of a log line "   12 E tag message"; empty for other levels.
std::string error_part(const std::string &line) {
    size_t i = line.find_first_not_of(' ');
    if (i == std::string::npos || !isdigit(static_cast<unsigned char>(line[i]))) return "";
    i = line.find_first_not_of("0123456789", i);
    if (i == std::string::npos || line.compare(i, 3, " E ") != 0) return "";
    return line.substr(i + 1);
}

// The last error line of `text` that says more than the failure already does: the summary of
// a failed open and the global copy of the last-error text are skipped.
std::string last_error_line(const std::string &text, const std::string &last_error) {
    std::istringstream in(text);
    std::string line, found;
    while (std::getline(in, line)) {
        std::string e = error_part(line);
        if (e.empty() || e.rfind("E pt_dll open err=", 0) == 0) continue;
        if (!last_error.empty() && e == "E pt_dll " + last_error) continue;
        found = e;
    }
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

// The address of a network device name ("vk0;n127.0.0.5"); empty for other links.
std::string network_address(const std::string &name) {
    size_t semi = name.find(';');
    if (semi == std::string::npos || name.find(";h:") != std::string::npos ||
        semi + 1 >= name.size() || name[semi + 1] != 'n')
        return "";
    return name.substr(semi + 2);
}

// One TCP connection attempt to the VCI port: what the address answers.
std::string probe(const std::string &address) {
    addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
    sockaddr_in to = *reinterpret_cast<sockaddr_in *>(res->ai_addr);
    freeaddrinfo(res);
    to.sin_port = htons(VCI_PORT);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    std::string head = address + " port " + std::to_string(VCI_PORT) + ": ";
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
        if (!r.file.empty()) r.line = last_error_line(last_session(r.file), "");
    }
    if (r.line.empty()) {
        r.file.clear();
        r.line = last_error_line(library_console(), f.text);
    }
    if (f.call == "PassThruOpen" && f.status == ERR_DEVICE_NOT_CONNECTED) {
        const std::string address = network_address(device);
        if (!address.empty()) r.probe = probe(address);
    }
    return r;
}

} // namespace vkpt
