// vci-sim: runs the simulated VCI on a TCP address or a pseudo-terminal until SIGINT or SIGTERM.
#include <cerrno>
#include <cjson/cJSON.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "control/sim_control_server.h"
#include "sim_boot.h"
#include "sim_pcap.h"
#include "transport/sim_pty.h"
#include "vci_sim.h"

namespace {

const char USAGE[] =
    "usage: vci-sim --listen ADDR | --from-config | --pty | --serial [--port N] [--fw N] [--hw N] "
    "[--sn N] "
    "[--no-greet] [--verbose]\n"
    "               [--first-channel N] [--loopback] [--stream N] [--vin TEXT] [--vbatt MV]\n"
    "               [--ota-chunk N] [--ota-refuse N] [--ota-crc-errors N] [--ota-drop-at-end]\n"
    "               [--drop-on-restart]\n"
    "               [--relay [--select ANSWER] [--cert KIND]] [--boot] [--boot-type N]\n"
    "               [--vehicle [FILE]] [--replay FILE] [--image-dir DIR] [--pcap FILE]\n"
    "  --listen ADDR  IPv4 address to listen on\n"
    "  --control ADDR serve one control connection on ADDR:53990 (tests in another process)\n"
    "  --from-config  listen on the address of the current device in j2534.json\n"
    "                 ($XDG_CONFIG_HOME/Morlint, else ~/.config/Morlint)\n"
    "  --pty          serve a new pseudo-terminal instead; prints the path of its slave side\n"
    "  --serial       the same: a host opens the printed path as its serial port\n"
    "  --port N       TCP port (default 53983)\n"
    "  --fw N         firmware number of the version answer\n"
    "  --hw N         hardware value of the version answer (0..65535)\n"
    "  --sn N         serial number of the version answer\n"
    "  --no-greet     send nothing on connect\n"
    "  --verbose      print one line per request and connection, and one per message written\n"
    "  --first-channel N  lowest channel number a connect hands out (default 1)\n"
    "  --loopback     new channels echo what they send\n"
    "  --stream N     every fetch returns as many N-byte CAN frames as asked for (0..4128)\n"
    "  --vin TEXT     VIN the simulated ECU reports (17 characters)\n"
    "  --vbatt MV     battery voltage in millivolts (default 12650)\n"
    "  --ota-chunk N  chunk size a firmware update is asked for (1..65535, default 4096)\n"
    "  --ota-refuse N refuse every update with status N (1..255)\n"
    "  --ota-crc-errors N  answer the first N chunks with a CRC error\n"
    "  --ota-drop-at-end   close the link instead of answering the end of an update\n"
    "  --drop-on-restart   close the link instead of answering a factory reset or restart\n"
    "  --relay        act as a relay on ADDR: TLS on port 53984 (unless --port), then the\n"
    "                 select request, then the simulated VCI behind it\n"
    "  --select ANSWER  the relay's answer to every select: found (default), not-connected,\n"
    "                 boot, redirect:HOST or error:N (a status word)\n"
    "  --cert KIND    the relay's certificate: trusted (default), wrong-name (issued by the\n"
    "                 test CA for another name) or untrusted (issued by another CA)\n"
    "  --vehicle [FILE]  the ECUs, their diagnostic content and broadcast traffic (JSON);\n"
    "                 without FILE the shipped vehicle (share/j2534vk/vehicle.json beside the\n"
    "                 program, or /usr/share/j2534vk); without the option one ECU on 7E0/7E8\n"
    "  --replay FILE  play a candump -L log on the CAN channels, once, from the first pass\n"
    "                 filter a CAN channel starts\n"
    "  --image-dir DIR  write each image an ECU receives by download to DIR/ECU.bin\n"
    "  --boot         run the boot loader instead: UDP on ADDR:50002 and TCP on ADDR:53983, or\n"
    "                 with --relay behind the relay after the select. Without it, a request to\n"
    "                 restart into the boot loader (0x4B) switches a network VCI to it\n"
    "  --boot-type N  boot-loader type it answers with (default 0xFF01); --sn is its serial\n"
    "  --pcap FILE    write every exchange to FILE as a pcap capture (IPv4 packets: TCP\n"
    "                 connections and boot-loader datagrams), for Wireshark or tshark\n"
    "  -h, --help     print this text\n"
    "Numbers may be decimal or 0x-prefixed hexadecimal.\n";

// Usage errors exit with status 2; main returns this value directly.
int bad(const std::string &msg) {
    fprintf(stderr, "vci-sim: %s (try --help)\n", msg.c_str());
    return 2;
}

// Base 0 accepts decimal and 0x-prefixed hex, e.g. "0x10" gives 16. A leading '-' is refused up
// front because strtoul would accept it and wrap. errno catches overflow and *end catches trailing
// text such as "12x".
bool parse_num(const char *s, unsigned long max, unsigned long &out) {
    if (!s || !*s || *s == '-') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(s, &end, 0);
    if (errno || *end || v > max) return false;
    out = v;
    return true;
}

// The network address of the configuration's current device and interface, or "".
std::string address_from_config() {
    const char *xdg = getenv("XDG_CONFIG_HOME");
    const char *home = getenv("HOME");
    // A non-empty XDG_CONFIG_HOME wins, otherwise HOME plus /.config; with neither set the result
    // is "".
    std::string dir = xdg && *xdg ? xdg : home ? std::string(home) + "/.config" : "";
    if (dir.empty()) return "";
    FILE *f = fopen((dir + "/Morlint/j2534.json").c_str(), "rb");
    if (!f) return "";
    std::string text;
    char buf[4096];
    size_t n;
    // Reading stops once the text reaches 1 MiB, so it can pass that size by at most one buffer.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20))
        text.append(buf, n);
    fclose(f);
    std::string ip;
    if (cJSON *root = cJSON_ParseWithLength(text.data(), text.size())) {
        cJSON *cur = cJSON_GetObjectItemCaseSensitive(root, "current_device");
        cJSON *devs = cJSON_GetObjectItemCaseSensitive(root, "devices");
        // Uses index 0 when current_device is missing or not a number; current_interface is
        // handled the same way below.
        cJSON *dev = cJSON_GetArrayItem(devs, cJSON_IsNumber(cur) ? cur->valueint : 0);
        cJSON *cur_if = cJSON_GetObjectItemCaseSensitive(dev, "current_interface");
        cJSON *ifs = cJSON_GetObjectItemCaseSensitive(dev, "interface");
        cJSON *itf = cJSON_GetArrayItem(ifs, cJSON_IsNumber(cur_if) ? cur_if->valueint : 0);
        cJSON *type = cJSON_GetObjectItemCaseSensitive(itf, "type");
        cJSON *addr = cJSON_GetObjectItemCaseSensitive(itf, "ip");
        // Only an interface whose type string starts with 'n' and that has a string ip gives an
        // address.
        if (cJSON_IsString(type) && type->valuestring[0] == 'n' && cJSON_IsString(addr))
            ip = addr->valuestring;
        // ip is copied before the tree is deleted, because valuestring belongs to the tree.
        cJSON_Delete(root);
    }
    return ip;
}

// The shipped vehicle file: share/j2534vk/vehicle.json beside the program's folder (the
// install and the build tree), else the system's; "" when there is none.
std::string default_vehicle() {
    std::vector<std::string> places;
    char exe[4096];
    // readlink writes no terminator, so the length n is used to build the string.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<size_t>(n));
        // Removes the program name, e.g. /opt/x/bin/vci-sim leaves /opt/x/bin, giving
        // /opt/x/bin/../share/j2534vk/vehicle.json.
        dir.erase(dir.rfind('/'));
        places.push_back(dir + "/../share/j2534vk/vehicle.json");
    }
    places.push_back("/usr/share/j2534vk/vehicle.json");
    for (const std::string &p : places)
        if (access(p.c_str(), R_OK) == 0) return p;
    return "";
}

// The select answer named on the command line as a fault armed for every select; false when
// the text names none. "found" arms nothing.
bool select_answer(const std::string &text, vcisim::Fault &f) {
    unsigned long word = 0;
    // STATUS is set first, so the status branches below need only set the word.
    f.kind = vcisim::Fault::STATUS;
    if (text == "found") {
        f.kind = vcisim::Fault::NONE;
    } else if (text == "not-connected") {
        f.status = 0x0008;
    } else if (text == "boot") {
        f.status = 0x0022;
    } else if (text.rfind("error:", 0) == 0 && parse_num(text.c_str() + 6, 0xFFFF, word)) {
        f.status = static_cast<uint16_t>(word);
    } else if (text.rfind("redirect:", 0) == 0 && text.size() > 9 && text.size() <= 9 + 252) {
        std::string host = text.substr(9);
        f.kind = vcisim::Fault::PAYLOAD;
        // For example, "redirect:ab" gives the bytes 00 10 01 02 61 62.
        f.raw = {0x00, 0x10, 1, static_cast<uint8_t>(host.size())};
        f.raw.insert(f.raw.end(), host.begin(), host.end());
    } else {
        return false;
    }
    return true;
}

// Leaves cert unchanged and returns false for any other text.
bool relay_cert(const std::string &text, vcisim::RelayCert &cert) {
    if (text == "trusted")
        cert = vcisim::RelayCert::TRUSTED;
    else if (text == "wrong-name")
        cert = vcisim::RelayCert::WRONG_NAME;
    else if (text == "untrusted")
        cert = vcisim::RelayCert::UNTRUSTED;
    else
        return false;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::string listen;
    unsigned long port = vcisim::VCI_TCP_PORT;
    bool verbose = false;
    bool pty = false;
    bool relay = false, port_given = false;
    vcisim::RelayCert cert = vcisim::RelayCert::TRUSTED;
    vcisim::Fault select;
    vcisim::DeviceState st;
    std::string vehicle, replay, image_dir, pcap;
    bool boot = false;
    vcisim::BootState boot_st;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Options that take a value read it here and advance i past it; val is null on the last
        // argument.
        const char *val = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            return 0;
        } else if (a == "--control") {
            // Driven by a test in another process until it hangs up.
            if (!val) return bad("--control needs an address");
            // Returns at once: options given before it are parsed but unused, and later ones are
            // never read.
            return vcisim::run_control(val, vcisim::CONTROL_PORT);
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--no-greet") {
            st.greet = false;
        } else if (a == "--boot") {
            boot = true;
        } else if (a == "--boot-type") {
            if (!parse_num(val, 0xFFFF, n)) return bad("bad value for --boot-type");
            ++i;
            boot_st.type = static_cast<uint16_t>(n);
        } else if (a == "--relay") {
            relay = true;
        } else if (a == "--select") {
            if (!val || !select_answer(val, select)) return bad("bad value for --select");
            ++i;
        } else if (a == "--cert") {
            if (!val || !relay_cert(val, cert)) return bad("bad value for --cert");
            ++i;
        } else if (a == "--vehicle" && (!val || val[0] == '-')) {
            vehicle = default_vehicle();
            if (vehicle.empty()) return bad("no shipped vehicle file found; name one");
        } else if (a == "--vehicle" || a == "--replay" || a == "--image-dir" || a == "--pcap") {
            if (!val) return bad(a + " needs a path");
            (a == "--vehicle"  ? vehicle
             : a == "--replay" ? replay
             : a == "--pcap"   ? pcap
                               : image_dir) = val;
            ++i;
        } else if (a == "--pty" || a == "--serial") {
            pty = true;
        } else if (a == "--loopback") {
            st.loopback = true;
        } else if (a == "--vin") {
            if (!val || strlen(val) != 17) return bad("--vin needs 17 characters");
            st.vin = val;
            ++i;
        } else if (a == "--first-channel" || a == "--stream") {
            unsigned long max = a == "--stream" ? 4128 : 0xFFFF;
            if (!parse_num(val, max, n)) return bad("bad value for " + a);
            ++i;
            if (a == "--first-channel") st.first_channel = static_cast<uint16_t>(n);
            if (a == "--stream") st.stream_frames = static_cast<uint32_t>(n);
        } else if (a == "--from-config") {
            listen = address_from_config();
            if (listen.empty()) return bad("no network device in j2534.json");
        } else if (a == "--listen") {
            if (!val) return bad("--listen needs an address");
            listen = val;
            ++i;
        } else if (a == "--ota-drop-at-end") {
            st.ota_drop_at_end = true;
        } else if (a == "--drop-on-restart") {
            st.drop_on_restart = true;
        } else if (a == "--ota-chunk" || a == "--ota-refuse" || a == "--ota-crc-errors") {
            unsigned long max = a == "--ota-chunk"    ? 0xFFFF
                                : a == "--ota-refuse" ? 0xFF
                                                      : 0xFFFFFFFFul;
            // 0 is accepted only for --ota-crc-errors; a zero chunk size or refusal status is
            // rejected.
            if (!parse_num(val, max, n) || (n == 0 && a != "--ota-crc-errors"))
                return bad("bad value for " + a);
            ++i;
            if (a == "--ota-chunk") st.ota_chunk = static_cast<uint16_t>(n);
            if (a == "--ota-refuse") st.ota_begin_status = static_cast<uint8_t>(n);
            if (a == "--ota-crc-errors") st.ota_crc_errors = static_cast<uint32_t>(n);
        } else if (a == "--vbatt") {
            if (!parse_num(val, 0xFFFFFFFFul, n)) return bad("bad value for " + a);
            ++i;
            st.battery_mv = static_cast<uint32_t>(n);
        } else if (a == "--port" || a == "--fw" || a == "--hw" || a == "--sn") {
            unsigned long max = a == "--port" ? 65535 : a == "--hw" ? 0xFFFF : 0xFFFFFFFFul;
            if (!parse_num(val, max, n)) return bad("bad value for " + a);
            ++i;
            if (a == "--port") {
                port = n;
                port_given = true;
            }
            if (a == "--fw") st.fw_version = static_cast<uint32_t>(n);
            if (a == "--hw") st.hw_version = static_cast<uint16_t>(n);
            if (a == "--sn") st.serial = static_cast<uint32_t>(n);
        } else {
            return bad("unknown argument " + a);
        }
    }
    // These checks run after the loop, so options may appear in any order.
    if (pty && !listen.empty()) return bad("--pty takes no address");
    if (!pty && listen.empty()) return bad("--listen ADDR, --from-config or --pty is required");
    if (relay && pty) return bad("--relay listens on an address, not a pseudo-terminal");
    // An explicit --port overrides the relay's port even when it comes before --relay.
    if (relay && !port_given) port = vcisim::RELAY_TLS_PORT;
    if (boot && pty) return bad("--boot listens on an address, not a pseudo-terminal");
    // Copied after parsing, so --sn anywhere on the command line also sets the boot loader's
    // serial.
    boot_st.serial = st.serial;

    // Signals are taken by sigwait below; the server thread inherits the mask.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    // Blocked before any server thread starts, so every thread inherits the mask and only the
    // sigtimedwait below receives SIGINT and SIGTERM.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    std::shared_ptr<vcisim::Capture> capture;
    // One capture is shared by the boot loader and the simulator, so both write to the same file.
    if (!pcap.empty() && !(capture = vcisim::Capture::create(pcap))) {
        fprintf(stderr, "vci-sim: cannot write %s: %s\n", pcap.c_str(), strerror(errno));
        return 1;
    }
    vcisim::BootLoader loader;
    loader.set_state(boot_st);
    loader.set_capture(capture);
    // A network VCI runs its application or its boot loader on the address, one at a time.
    bool in_boot = boot && !relay;
    if (in_boot) {
        if (!loader.start(listen)) {
            fprintf(stderr, "vci-sim: cannot listen on %s for the boot loader: %s\n",
                    listen.c_str(), strerror(errno));
            return 1;
        }
        printf("boot loader on %s:%u (UDP) and :%u (TCP)\n", listen.c_str(), vcisim::BOOT_UDP_PORT,
               vcisim::BOOT_TCP_PORT);
        fflush(stdout);
    }

    vcisim::Simulator sim;
    sim.set_state(st);
    std::string error;
    // A load failure exits with 2, the same status as a bad argument.
    if ((!vehicle.empty() && !sim.load_vehicle(vehicle, error)) ||
        (!replay.empty() && !sim.load_replay(replay, error))) {
        fprintf(stderr, "vci-sim: %s\n", error.c_str());
        return 2;
    }
    if (!vehicle.empty()) printf("vehicle %s\n", vehicle.c_str());
    sim.set_image_dir(image_dir);
    sim.set_capture(capture);
    if (boot) sim.set_boot_loader(&loader);
    // With the answer "found" the armed fault has kind NONE.
    if (relay) sim.arm(0x7E, select);
    if (verbose) {
        sim.set_log([](const std::string &line) {
            fprintf(stdout, "%s\n", line.c_str());
            fflush(stdout);
        });
    }
    int slave = -1;
    if (pty) {
        std::string path;
        int master = vcisim::open_pty(path, slave);
        if (master < 0) {
            fprintf(stderr, "vci-sim: cannot open a pseudo-terminal: %s\n", strerror(errno));
            return 1;
        }
        printf("%s\n", path.c_str()); // before the connect line of --verbose
        fflush(stdout);
        // The simulator serves the master side; the slave stays open in this process until exit.
        sim.serve_fd(master, "pty " + path);
    } else if (in_boot) {
        // The application comes up after start-application.
    } else if (!(relay ? sim.start_relay(listen, cert, static_cast<uint16_t>(port))
                       : sim.start(listen, static_cast<uint16_t>(port)))) {
        fprintf(stderr, "vci-sim: cannot listen on %s:%lu: %s\n", listen.c_str(), port,
                strerror(errno));
        return 1;
    } else {
        printf("%s on %s:%u\n", relay ? "relay listening" : "listening", listen.c_str(),
               sim.port());
        fflush(stdout);
    }

    // A network VCI asked to restart into its boot loader becomes one; a boot loader told to
    // start the application becomes the VCI again, with the version of the image it holds.
    bool switchable = !pty && !relay;
    int boots_seen = 0, apps_seen = 0;
    for (;;) {
        // 200 ms, how often the switch counters are checked.
        timespec tick = {0, 200 * 1000 * 1000};
        // Returns the signal number once SIGINT or SIGTERM arrives, which ends the loop. It
        // returns -1 on timeout. Without a timeout it simply waits.
        if (sigtimedwait(&sigs, nullptr, switchable ? &tick : nullptr) >= 0) break;
        if (!switchable) continue;
        if (!in_boot) {
            // A change in the counter, compared with the last value seen, means the client asked
            // for a restart into the boot loader.
            int boots = sim.record().start_boots;
            if (boots == boots_seen) continue;
            boots_seen = boots;
            sim.stop();
            if (!loader.start(listen)) {
                fprintf(stderr, "vci-sim: cannot start the boot loader on %s\n", listen.c_str());
                return 1;
            }
            printf("boot loader on %s\n", listen.c_str());
        } else {
            int apps = loader.record().start_apps;
            if (apps == apps_seen) continue;
            apps_seen = apps;
            loader.stop();
            // The restarted application reports the version of the image the boot loader holds.
            st.fw_version = vcisim::boot_application_version(loader);
            sim.set_state(st);
            if (!sim.start(listen, static_cast<uint16_t>(port))) {
                fprintf(stderr, "vci-sim: cannot listen on %s:%lu: %s\n", listen.c_str(), port,
                        strerror(errno));
                return 1;
            }
            printf("listening on %s:%u, application version %u\n", listen.c_str(), sim.port(),
                   st.fw_version);
        }
        fflush(stdout);
        // Toggled only after a switch succeeded; the continue paths above leave it unchanged.
        in_boot = !in_boot;
    }
    sim.stop();
    loader.stop();
    // The pseudo-terminal's slave side, kept open since open_pty, is released only here.
    if (slave >= 0) close(slave);
    return 0;
}
