// What vkpt flash and vkpt boot share: the device they work on, the check that a boot loader
// answers, and their failures. The library's boot calls take no device: they reach the latched
// relay VCI, else the configuration's current device. vkpt points them at the device it names by
// giving the library, for this one process, a configuration folder of its own whose only device is
// that one (its log folder is the user's), so the user's j2534.json and its current device are
// never touched.
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "boot.h"
#include "config.h"
#include "link/boot/boot_packet.h"
#include "results.h"

namespace vkpt {

namespace {

int remove_entry(const char *path, const struct stat *, int, FTW *) {
    return remove(path);
}

// The boot-loader type the library derives from a serial number's family letters; 0 for none.
uint16_t boot_type_of(const std::string &sn) {
    if (sn.size() >= 2 && toupper(static_cast<unsigned char>(sn[0])) == 'V' &&
        toupper(static_cast<unsigned char>(sn[1])) == 'K')
        return BOOT_TYPE_UDP1;
    switch (sn.empty() ? 0 : toupper(static_cast<unsigned char>(sn[0]))) {
    case 'S':
        return BOOT_TYPE_TCP4;
    case 'N':
        return BOOT_TYPE_TCP5;
    case 'M':
        return BOOT_TYPE_TCPA;
    case 'C':
        return BOOT_TYPE_NONE6;
    default:
        return 0;
    }
}

constexpr int PROBE_MS = 500; // per attempt: a boot loader answers at once
constexpr int WAIT_MS = 4000; // a VCI that was just told to restart needs a moment to come up
constexpr uint16_t BOOT_UDP_PORT = 50002; // the loader's
constexpr uint16_t BOOT_UDP_LOCAL = 50003;
constexpr uint16_t BOOT_TCP_PORT = 53983;

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

int ms_left(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// True when `got` bytes are a whole, sound answer of `type` to the about request.
bool about_answer(const uint8_t *got, size_t n, uint16_t type) {
    uint32_t calc = 0;
    if (n < BOOT_HEADER_SIZE || boot_check_packet(got, n, &calc) != BOOT_PACKET_OK) return false;
    const boot_header_t h = boot_read_header(got);
    return h.type == type && h.cmd == BOOT_CMD_ABOUT;
}

// One about request to the boot loader at `address`, as the library sends it; true when an
// answer of the family came within PROBE_MS. Unknown: a local port that is taken.
enum class Probe { ANSWERED, SILENT, UNKNOWN };
Probe probe_once(const std::string &address, uint16_t type);

// About requests every PROBE_MS until one is answered or WAIT_MS have passed.
Probe probe_boot_loader(const std::string &address, uint16_t type) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    for (;;) {
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(PROBE_MS);
        const Probe got = probe_once(address, type);
        if (got != Probe::SILENT || ms_left(until) == 0) return got;
        std::this_thread::sleep_until(std::min(next, until));
        if (ms_left(until) == 0) return Probe::SILENT;
    }
}

Probe probe_once(const std::string &address, uint16_t type) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        addrinfo hints = {}, *res = nullptr;
        hints.ai_family = AF_INET;
        if (getaddrinfo(address.c_str(), nullptr, &hints, &res) != 0 || !res) return Probe::UNKNOWN;
        to.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    uint8_t packet[BOOT_PACKET_MAX] = {};
    boot_header_t h = {};
    h.type = type;
    h.cmd = BOOT_CMD_ABOUT;
    boot_write_header(packet, h);
    const uint32_t size = boot_seal(packet);
    const bool udp = boot_type_is_udp(type);
    Fd sock{socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return Probe::UNKNOWN;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(PROBE_MS);
    uint8_t got[BOOT_PACKET_MAX];
    if (udp) {
        // The loader answers port 50003, as the library binds it.
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_port = htons(BOOT_UDP_LOCAL);
        if (bind(sock.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            return Probe::UNKNOWN;
        to.sin_port = htons(BOOT_UDP_PORT);
        if (sendto(sock.fd, packet, size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) !=
            static_cast<ssize_t>(size))
            return Probe::UNKNOWN;
        for (int left; (left = ms_left(until)) > 0;) {
            pollfd p = {sock.fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            const ssize_t n = recv(sock.fd, got, sizeof got, 0);
            if (n > 0 && about_answer(got, static_cast<size_t>(n), type)) return Probe::ANSWERED;
        }
        return Probe::SILENT;
    }
    to.sin_port = htons(BOOT_TCP_PORT);
    fcntl(sock.fd, F_SETFL, fcntl(sock.fd, F_GETFL, 0) | O_NONBLOCK);
    if (connect(sock.fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)
        return Probe::SILENT;
    pollfd w = {sock.fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&w, 1, ms_left(until)) <= 0 ||
        getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        return Probe::SILENT;
    if (send(sock.fd, packet, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
        return Probe::SILENT;
    size_t have = 0;
    while (have < sizeof got) {
        pollfd p = {sock.fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(until)) <= 0) break;
        const ssize_t n = recv(sock.fd, got + have, sizeof got - have, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        if (have >= BOOT_HEADER_SIZE && have >= BOOT_HEADER_SIZE + boot_read_header(got).length)
            return about_answer(got, BOOT_HEADER_SIZE + boot_read_header(got).length, type)
                       ? Probe::ANSWERED
                       : Probe::SILENT;
    }
    return Probe::SILENT;
}

// Opens a relay device: true when the relay reports its VCI running the application (the
// device is closed again). One in its boot loader is latched by the library for the boot calls.
bool relay_application_answers(const Api &api, const BootPlan &plan) {
    std::vector<char> name(plan.name.begin(), plan.name.end());
    name.push_back('\0');
    uint32_t id = 0;
    const int32_t st = api.Open(name.data(), &id);
    if (st == STATUS_NOERROR) {
        api.Close(id);
        return true;
    }
    if (st != ERR_OPEN_FAILED) check(api, "PassThruOpen", st);
    return false;
}

} // namespace

std::string d_option(const Options &o) {
    return o.device.empty() ? "" : " -d '" + o.device + "'";
}

Failure boot_failed(const Api &api, const Options &o, const char *call, int32_t r) {
    const ResultText t = result_text("boot", r);
    std::string msg = std::string(call) + " failed (" + std::to_string(r) + "): " + t.meaning;
    char text[256] = {};
    if (r > 0 && api.GetLastError(text) == STATUS_NOERROR && text[0])
        msg += " (" + std::string(text) + ")";
    std::string next = t.next;
    const std::string d = d_option(o);
    for (const char *cmd : {"\"vkpt boot start\"", "\"vkpt flash\""}) {
        const size_t at = next.find(cmd);
        if (at != std::string::npos && !d.empty()) next.insert(at + 5, d);
    }
    Failure f(EXIT_CALL_FAILED, msg + "; next: " + next);
    f.call = call;
    f.status = r;
    f.text = text;
    return f;
}

void write_private_config(const BootPlan &plan) {
    cJSON *root = cJSON_CreateObject();
    for (const char *key : {"log_level", "log_max_mb", "console"})
        if (cJSON *v = user_config_key(key)) cJSON_AddItemToObject(root, key, v);
    cJSON_AddNumberToObject(root, "current_device", 0);
    cJSON *dev = cJSON_CreateObject();
    cJSON_AddStringToObject(dev, "sn", plan.sn.c_str());
    cJSON_AddNumberToObject(dev, "current_interface", 0);
    cJSON *itf = cJSON_CreateObject();
    cJSON_AddStringToObject(itf, "type", "n");
    cJSON_AddStringToObject(itf, "ip", plan.address.c_str());
    cJSON_AddItemToArray(cJSON_AddArrayToObject(dev, "interface"), itf);
    cJSON_AddItemToArray(cJSON_AddArrayToObject(root, "devices"), dev);
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    if (!text) throw Failure(EXIT_CALL_FAILED, "out of memory");
    std::string s = text;
    cJSON_free(text);
    write_file(plan.config_folder + "/Morlint/j2534.json", s);
}

void need_boot_loader(Context &ctx, const BootPlan &plan) {
    const std::string start = "\"vkpt" + d_option(ctx.opt) + " boot start\"";
    if (plan.relay) {
        if (!relay_application_answers(ctx.api, plan)) return;
        throw Failure(EXIT_CALL_FAILED, plan.name +
                                            " runs its application, not its boot loader: " + start +
                                            " restarts it into the boot loader; then run "
                                            "this again");
    }
    const uint16_t type = boot_type_of(plan.sn);
    if (!boot_type_is_udp(type) && !boot_type_is_tcp(type)) return; // the library says why
    if (probe_boot_loader(plan.address, type) != Probe::SILENT) return;
    char family[64];
    snprintf(family, sizeof family, "0x%04X over %s", type, boot_type_is_udp(type) ? "UDP" : "TCP");
    throw Failure(EXIT_CALL_FAILED,
                  "no boot loader answers at " + plan.address + " (family " + family + ", from \"" +
                      plan.sn + "\"; " + std::to_string(WAIT_MS) + " ms): if the VCI runs its " +
                      "application, " + start + " restarts it into the boot loader; then run " +
                      "this again");
}

bool serial_of_version(const char *text, uint32_t &serial) {
    const char *at = strstr(text, "SN:");
    if (!at) return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(at + 3, &end, 10);
    if (errno || end == at + 3 || v > 0xFFFFFFFFul) return false;
    serial = static_cast<uint32_t>(v);
    return true;
}

bool ask_serial(const Api &api, const std::string &name, uint32_t &serial, std::string &why) {
    try {
        Device dev(api, name);
        char fw[256] = {}, dll[256] = {}, apiv[256] = {};
        check(api, "PassThruReadVersion", api.ReadVersion(dev.id(), fw, dll, apiv));
        dev.close();
        if (serial_of_version(fw, serial)) return true;
        why = "its version answer \"" + std::string(fw) + "\" has no serial number";
    } catch (const Failure &f) {
        why = f.what();
    }
    return false;
}

BootPlan plan_boot(const Options &o, const std::string &name) {
    BootPlan plan;
    plan.name = name;
    plan.relay = is_relay_name(name);
    if (plan.relay) return plan;
    plan.address = network_address(name);
    const bool start = o.command == "boot" && o.args[0] == "start";
    if (plan.address.empty() && start) return plan; // asked over its own link, as it is
    if (plan.address.empty())
        throw usage("the boot loader is reached over the network or a relay; " + name +
                    " is a serial or BLE device (give its network name with -d)");
    plan.sn = noted_serial(plan.address);
    if (!start && !serial_has_family(plan.sn))
        throw usage("the boot loader of " + name +
                    " is found by its serial number, and "
                    "j2534.json has " +
                    (plan.sn.empty() ? std::string("none") : "\"" + plan.sn + "\"") +
                    " for it: run \"vkpt" + d_option(o) +
                    " boot start\" (or \"vkpt use NAME\") while the VCI runs its application; "
                    "each asks the VCI and keeps its serial number");

    // The private folder, made before the library is loaded: it finds its folder then.
    const std::string logs = config_dir() + "/vklogs";
    mkdir(config_dir().substr(0, config_dir().rfind('/')).c_str(), 0755);
    mkdir(config_dir().c_str(), 0755);
    mkdir(logs.c_str(), 0755);
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vkpt-boot.XXXXXX";
    if (!mkdtemp(dir.data()))
        throw Failure(EXIT_CALL_FAILED, "cannot make a folder in " + dir + ": " + strerror(errno));
    plan.private_dir = dir;
#ifdef __APPLE__
    const std::string folder = dir + "/Library/Application Support";
    mkdir((dir + "/Library").c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    setenv("HOME", dir.c_str(), 1);
#else
    const std::string folder = dir;
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
#endif
    mkdir((folder + "/Morlint").c_str(), 0700);
    if (symlink(logs.c_str(), (folder + "/Morlint/vklogs").c_str()) != 0)
        throw Failure(EXIT_CALL_FAILED,
                      "cannot link the log folder: " + std::string(strerror(errno)));
    plan.config_folder = folder;
    write_private_config(plan);
    return plan;
}

void end_boot(const BootPlan &plan) {
    if (!plan.private_dir.empty())
        nftw(plan.private_dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

} // namespace vkpt
