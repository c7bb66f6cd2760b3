/*
 * Turns vci-sim's command line into an Options value and an exit decision. parse_options walks
 * argv: set_flag handles switches that take no value, and read_option handles the rest, moving the
 * index past a value it consumes. Each step returns RUN to go on, or an exit status: 0 after help
 * or version, 2 from bad for any error. --control stops parsing at once; otherwise choose_mode
 * rejects combinations that cannot run, fills in derived settings and picks the mode. Helpers find
 * the listen address in j2534.json, the shipped vehicle file, the relay's select answer and its
 * certificate kind.
 */
#include "program/options.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#ifndef VCI_SIM_VERSION
// Used when the build defines no version; --version prints whichever value is set.
#define VCI_SIM_VERSION "0"
#endif

namespace vcisim {
namespace {

// Printed to stdout by --help and -h.
const char USAGE[] =
    "usage: vci-sim --version\n"
    "       vci-sim --listen ADDR | --from-config | --pty | --serial [--port N] [--fw N] [--hw N] "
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
    "  --version      print vci-sim's version\n"
    "Numbers may be decimal or 0x-prefixed hexadecimal.\n";

// Returns 2, the usage-error status, so a caller can write return bad(...) in one step.
int bad(const std::string &msg) {
    fprintf(stderr, "vci-sim: %s (try --help)\n", msg.c_str());
    return 2;
}

// strtoul with base 0 reads decimal, 0x hexadecimal and also leading-zero octal, so "010" gives 8.
// A null value (option at the end of argv), an empty string and a leading '-' are refused, because
// strtoul would otherwise negate and wrap. Trailing text, overflow and anything above max also
// fail, e.g. "0x1FFFF" with max 0xFFFF; out is left unchanged on failure.
bool parse_num(const char *s, unsigned long max, unsigned long &out) {
    if (!s || !*s || *s == '-') return false;
    // Cleared first so a stale errno is not taken for ERANGE.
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
    // A non-empty XDG_CONFIG_HOME wins, then $HOME/.config; with neither set there is nothing to
    // read.
    std::string dir = xdg && *xdg ? xdg : home ? std::string(home) + "/.config" : "";
    if (dir.empty()) return "";
    FILE *f = fopen((dir + "/Morlint/j2534.json").c_str(), "rb");
    if (!f) return "";
    std::string text;
    char buf[4096];
    size_t n;
    // Appending stops once 1 MiB is held, so at most one more 4096-byte buffer goes past that.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20))
        text.append(buf, n);
    fclose(f);
    std::string ip;
    // A file that is not valid JSON yields "".
    if (cJSON *root = cJSON_ParseWithLength(text.data(), text.size())) {
        cJSON *cur = cJSON_GetObjectItemCaseSensitive(root, "current_device");
        cJSON *devs = cJSON_GetObjectItemCaseSensitive(root, "devices");
        // A missing or non-numeric current_device selects entry 0. cJSON's lookups return null
        // when given null, so a missing level anywhere in this chain ends with itf null and no
        // address.
        cJSON *dev = cJSON_GetArrayItem(devs, cJSON_IsNumber(cur) ? cur->valueint : 0);
        cJSON *cur_if = cJSON_GetObjectItemCaseSensitive(dev, "current_interface");
        cJSON *ifs = cJSON_GetObjectItemCaseSensitive(dev, "interface");
        cJSON *itf = cJSON_GetArrayItem(ifs, cJSON_IsNumber(cur_if) ? cur_if->valueint : 0);
        cJSON *type = cJSON_GetObjectItemCaseSensitive(itf, "type");
        cJSON *addr = cJSON_GetObjectItemCaseSensitive(itf, "ip");
        // Only an interface whose type string begins with 'n' gives its address; the ip text is
        // taken as it stands.
        if (cJSON_IsString(type) && type->valuestring[0] == 'n' && cJSON_IsString(addr))
            ip = addr->valuestring;
        // The tree owns valuestring, so it is copied into ip before this.
        cJSON_Delete(root);
    }
    return ip;
}

// The shipped vehicle file: share/j2534vk/vehicle.json beside the program's folder (the
// install and the build tree), else the system's; "" when there is none.
std::string default_vehicle() {
    std::vector<std::string> places;
    char exe[4096];
    // readlink does not terminate the path, so its length n is used; if it fails, only the system
    // path is tried.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<size_t>(n));
        // Cuts the file name, e.g. /opt/x/bin/vci-sim becomes /opt/x/bin, then
        // ../share/j2534vk/vehicle.json is appended.
        dir.erase(dir.rfind('/'));
        places.push_back(dir + "/../share/j2534vk/vehicle.json");
    }
    places.push_back("/usr/share/j2534vk/vehicle.json");
    // The first readable place wins, so the file beside the program comes before the system one.
    for (const std::string &p : places)
        if (access(p.c_str(), R_OK) == 0) return p;
    return "";
}

// The select answer named on the command line as a fault armed for every select; false when
// the text names none. "found" arms nothing.
bool select_answer(const std::string &text, Fault &f) {
    unsigned long word = 0;
    // STATUS is the default so the status branches only set the word; "found" switches back to
    // NONE.
    f.kind = Fault::STATUS;
    if (text == "found") {
        f.kind = Fault::NONE;
    } else if (text == "not-connected") {
        f.status = 0x0008;
    } else if (text == "boot") {
        f.status = 0x0022;
    } else if (text.rfind("error:", 0) == 0 && parse_num(text.c_str() + 6, 0xFFFF, word)) {
        f.status = static_cast<uint16_t>(word);
    } else if (text.rfind("redirect:", 0) == 0 && text.size() > 9 && text.size() <= 9 + 252) {
        std::string host = text.substr(9);
        f.kind = Fault::PAYLOAD;
        f.raw = {0x00, 0x10, 1, static_cast<uint8_t>(host.size())};
        f.raw.insert(f.raw.end(), host.begin(), host.end());
    } else {
        // read_option reports this as a bad --select value.
        return false;
    }
    return true;
}

// Leaves cert unchanged when the text names no kind.
bool relay_cert(const std::string &text, RelayCert &cert) {
    if (text == "trusted")
        cert = RelayCert::TRUSTED;
    else if (text == "wrong-name")
        cert = RelayCert::WRONG_NAME;
    else if (text == "untrusted")
        cert = RelayCert::UNTRUSTED;
    else
        return false;
    return true;
}

// Sets what an option without a value says; false when `a` is none of them.
bool set_flag(const std::string &a, Options &o) {
    // None of these consumes the next argument; --pty and --serial set the same field.
    if (a == "--verbose")
        o.verbose = true;
    else if (a == "--no-greet")
        o.state.greet = false;
    else if (a == "--boot")
        o.boot = true;
    else if (a == "--relay")
        o.relay = true;
    else if (a == "--pty" || a == "--serial")
        o.pty = true;
    else if (a == "--loopback")
        o.state.loopback = true;
    else if (a == "--ota-drop-at-end")
        o.state.ota_drop_at_end = true;
    else if (a == "--drop-on-restart")
        o.state.drop_on_restart = true;
    else
        return false;
    return true;
}

// Reads any other option `a`, and its value `val` when it takes one (moving `i` past it):
// RUN, or the exit status after printing the help or what is wrong.
int read_option(const std::string &a, const char *val, int &i, Options &o) {
    // Shared by every numeric branch below.
    unsigned long n = 0;
    if (a == "--help" || a == "-h") {
        fputs(USAGE, stdout);
        // Help and version print to stdout and return 0 instead of RUN.
        return 0;
    } else if (a == "--version") {
        printf("vci-sim %s\n", VCI_SIM_VERSION);
        return 0;
    } else if (a == "--control") {
        // Driven by a test in another process until it hangs up.
        if (!val) return bad("--control needs an address");
        o.mode = Mode::CONTROL;
        o.listen = val;
    } else if (a == "--boot-type") {
        // A missing value fails in parse_num, so it is reported as a bad value.
        if (!parse_num(val, 0xFFFF, n)) return bad("bad value for --boot-type");
        ++i;
        o.boot_state.type = static_cast<uint16_t>(n);
    } else if (a == "--select") {
        if (!val || !select_answer(val, o.select)) return bad("bad value for --select");
        ++i;
    } else if (a == "--cert") {
        if (!val || !relay_cert(val, o.cert)) return bad("bad value for --cert");
        ++i;
    } else if (a == "--vehicle" && (!val || val[0] == '-')) {
        o.vehicle = default_vehicle();
        if (o.vehicle.empty()) return bad("no shipped vehicle file found; name one");
    } else if (a == "--vehicle" || a == "--replay" || a == "--image-dir" || a == "--pcap") {
        if (!val) return bad(a + " needs a path");
        (a == "--vehicle"  ? o.vehicle
         : a == "--replay" ? o.replay
         : a == "--pcap"   ? o.pcap
                           : o.image_dir) = val;
        ++i;
    } else if (a == "--vin") {
        // Only the length is checked, not the characters.
        if (!val || strlen(val) != 17) return bad("--vin needs 17 characters");
        o.state.vin = val;
        ++i;
    } else if (a == "--first-channel" || a == "--stream") {
        // Both accept 0; --stream is limited to 4128 bytes a frame.
        unsigned long max = a == "--stream" ? 4128 : 0xFFFF;
        if (!parse_num(val, max, n)) return bad("bad value for " + a);
        ++i;
        if (a == "--first-channel") o.state.first_channel = static_cast<uint16_t>(n);
        if (a == "--stream") o.state.stream_frames = static_cast<uint32_t>(n);
    } else if (a == "--from-config") {
        // Takes no value. The lookup happens here, and whichever of --from-config and --listen
        // comes last sets the address.
        o.listen = address_from_config();
        if (o.listen.empty()) return bad("no network device in j2534.json");
    } else if (a == "--listen") {
        if (!val) return bad("--listen needs an address");
        o.listen = val;
        ++i;
    } else if (a == "--ota-chunk" || a == "--ota-refuse" || a == "--ota-crc-errors") {
        unsigned long max = a == "--ota-chunk" ? 0xFFFF : a == "--ota-refuse" ? 0xFF : 0xFFFFFFFFul;
        // Zero is refused for the chunk size and the refusal status, but allowed as a count of CRC
        // errors.
        if (!parse_num(val, max, n) || (n == 0 && a != "--ota-crc-errors"))
            return bad("bad value for " + a);
        ++i;
        if (a == "--ota-chunk") o.state.ota_chunk = static_cast<uint16_t>(n);
        if (a == "--ota-refuse") o.state.ota_begin_status = static_cast<uint8_t>(n);
        if (a == "--ota-crc-errors") o.state.ota_crc_errors = static_cast<uint32_t>(n);
    } else if (a == "--vbatt") {
        if (!parse_num(val, 0xFFFFFFFFul, n)) return bad("bad value for " + a);
        ++i;
        o.state.battery_mv = static_cast<uint32_t>(n);
    } else if (a == "--port" || a == "--fw" || a == "--hw" || a == "--sn") {
        // Port 0 passes here. port_given records that --port was given, so choose_mode keeps it
        // for a relay.
        unsigned long max = a == "--port" ? 65535 : a == "--hw" ? 0xFFFF : 0xFFFFFFFFul;
        if (!parse_num(val, max, n)) return bad("bad value for " + a);
        ++i;
        if (a == "--port") {
            o.port = static_cast<uint16_t>(n);
            o.port_given = true;
        }
        if (a == "--fw") o.state.fw_version = static_cast<uint32_t>(n);
        if (a == "--hw") o.state.hw_version = static_cast<uint16_t>(n);
        if (a == "--sn") o.state.serial = static_cast<uint32_t>(n);
    } else {
        return bad("unknown argument " + a);
    }
    return RUN;
}

// The combinations that cannot run, and what runs.
int choose_mode(Options &o) {
    // Exactly one of an address and a pseudo-terminal must be chosen, and the checks are made in
    // this order.
    if (o.pty && !o.listen.empty()) return bad("--pty takes no address");
    if (!o.pty && o.listen.empty()) return bad("--listen ADDR, --from-config or --pty is required");
    if (o.relay && o.pty) return bad("--relay listens on an address, not a pseudo-terminal");
    // A relay takes its TLS port only when --port was not given.
    if (o.relay && !o.port_given) o.port = RELAY_TLS_PORT;
    if (o.boot && o.pty) return bad("--boot listens on an address, not a pseudo-terminal");
    // Copied after every option is read, so the boot loader answers with the --sn serial wherever
    // it appears.
    o.boot_state.serial = o.state.serial;
    // Precedence is pty, then relay, then boot. --relay with --boot runs as RELAY with boot still
    // set, and Program then gives the simulator the boot loader.
    o.mode = o.pty ? Mode::PTY : o.relay ? Mode::RELAY : o.boot ? Mode::BOOT : Mode::VCI;
    return RUN;
}

} // namespace

int parse_options(int argc, char **argv, Options &o) {
    // val is the next argument, or null at the end. read_option advances i when it uses val, so
    // the loop's ++i moves past it.
    for (int i = 1; i < argc; ++i) {
        const char *val = i + 1 < argc ? argv[i + 1] : nullptr;
        if (set_flag(argv[i], o)) continue;
        if (int status = read_option(argv[i], val, i, o); status != RUN) return status;
        // choose_mode is skipped, so --control needs no --listen and every later argument is
        // ignored.
        if (o.mode == Mode::CONTROL) return RUN; // the rest is not read
    }
    return choose_mode(o);
}

} // namespace vcisim
