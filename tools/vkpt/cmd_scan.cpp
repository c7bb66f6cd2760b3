// vkpt scan: the library's device scan, listed; the list is kept so that "-d N" can open
// entry N of the last scan.
#include "commands.h"
#include "config.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vkpt {

namespace {

// Runs the library's device scan with standard error silenced unless -v is given, collects each
// reported device and writes their names, one per line, to a last_scan file. scanned_device_name
// later reads that file to turn "-d N" into the Nth name. The devices are then listed as JSON or
// as a table, together with the probed addresses: the configured ones followed by any defaults not
// already among them. last_scan_path serves both sides: the writer creates the directories and the
// reader does not, and an empty path means nothing is saved and a lookup fails.
constexpr unsigned long SCAN_MAX = 32; // entries of one scan at most
constexpr unsigned VCI_PORT = 53983;
// The addresses the library's scan always probes.
const char *const DEFAULT_ADDRESSES[] = {"192.168.1.3", "192.168.12.3"};

// "$XDG_CONFIG_HOME/vkpt/last_scan", else under "$HOME/.config"; empty when neither is set.
std::string last_scan_path(bool make_dir) {
    // A non-empty XDG_CONFIG_HOME wins; otherwise a non-empty HOME is used.
    std::string base;
    if (const char *x = getenv("XDG_CONFIG_HOME"); x && *x)
        base = x;
    else if (const char *h = getenv("HOME"); h && *h)
        base = std::string(h) + "/.config";
    if (base.empty()) return "";
    std::string dir = base + "/vkpt";
    if (make_dir) {
        // mkdir results are ignored: an existing directory is fine, and any other failure only
        // shows up as the ofstream below failing to open, in which case nothing is saved.
        mkdir(base.c_str(), 0700);
        mkdir(dir.c_str(), 0700);
    }
    return dir + "/last_scan";
}

const char *medium_text(uint32_t media) {
    return media == 1 ? "wireless" : media == 2 ? "wired" : "unknown";
}

const char *availability_text(uint32_t available) {
    return available == 1 ? "available" : available == 2 ? "in use" : "unknown";
}

} // namespace

int run_scan(Context &ctx) {
    const Api &api = ctx.api;
    if (!api.ScanForDevices || !api.GetNextDevice)
        throw Failure(EXIT_LIBRARY, "the library has no device scan");
    uint32_t count = 0;
    // The BLE layer reports on standard error (no system bus, no adapter): shown with -v only.
    fflush(stderr);
    // saved_err stays -1 under -v, or when dup fails; either way standard error is left untouched.
    const int saved_err = ctx.opt.verbose ? -1 : dup(STDERR_FILENO);
    if (saved_err >= 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            // Replacing descriptor 2 itself also silences output the library writes directly, not
            // only this process's FILE streams.
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    const int32_t st = api.ScanForDevices(&count);
    if (saved_err >= 0) {
        // Buffered text is flushed while descriptor 2 still points at /dev/null, so it does not
        // appear after the restore.
        fflush(stderr);
        dup2(saved_err, STDERR_FILENO);
        close(saved_err);
    }
    // Checked only after standard error is restored, so a failure message is visible.
    check(api, "PassThruScanForDevices", st);
    std::vector<pt_device_t> found;
    for (uint32_t i = 0; i < count; ++i) {
        pt_device_t d{};
        // The loop stops at the first failing GetNextDevice, so fewer devices than count may be
        // listed.
        if (api.GetNextDevice(&d) != STATUS_NOERROR) break;
        // Forces a terminating NUL in case the library fills the whole name field.
        d.DeviceName[sizeof d.DeviceName - 1] = 0;
        found.push_back(d);
    }

    std::string path = last_scan_path(true);
    if (!path.empty()) {
        // The file is truncated on each scan. A scan that finds nothing leaves it empty, so any
        // later "-d N" fails with "found no device".
        std::ofstream f(path, std::ios::trunc);
        for (const pt_device_t &d : found)
            f << d.DeviceName << "\n";
    }

    // What was probed: a VCI elsewhere is simply absent from the list.
    std::vector<std::string> probed = configured_addresses();
    // Configured addresses come first; a default is appended only if it is not already configured,
    // so no address is listed twice.
    for (const char *a : DEFAULT_ADDRESSES)
        if (std::find(probed.begin(), probed.end(), a) == probed.end()) probed.push_back(a);
    std::string probed_text;
    for (const std::string &a : probed)
        probed_text += (probed_text.empty() ? "" : ", ") + a;

    if (ctx.opt.json) {
        cJSON *addresses = cJSON_AddArrayToObject(ctx.result, "probed");
        for (const std::string &a : probed)
            cJSON_AddItemToArray(addresses, cJSON_CreateString(a.c_str()));
        cJSON *list = cJSON_AddArrayToObject(ctx.result, "devices");
        for (size_t i = 0; i < found.size(); ++i) {
            cJSON *o = cJSON_CreateObject();
            // index is the line number of this device in last_scan, so it is the N that "-d N"
            // takes.
            cJSON_AddNumberToObject(o, "index", static_cast<double>(i));
            cJSON_AddStringToObject(o, "name", found[i].DeviceName);
            cJSON_AddStringToObject(o, "medium", medium_text(found[i].DeviceConnectMedia));
            cJSON_AddStringToObject(o, "availability", availability_text(found[i].DeviceAvailable));
            cJSON_AddNumberToObject(o, "signal", found[i].DeviceSignalQuality);
            cJSON_AddItemToArray(list, o);
        }
        // JSON output carries the probed addresses as an array and skips the explanatory text.
        return EXIT_OK;
    }
    const auto say_probed = [&]() {
        fprintf(out(),
                "probed: the devices open here, port %u of %s (j2534.json's network devices and "
                "the defaults), and BLE\n"
                "a VCI at another address: \"vkpt use vk0;nADDRESS\" adds it to j2534.json, "
                "which every scan probes\n",
                VCI_PORT, probed_text.c_str());
    };
    if (found.empty()) {
        fprintf(out(), "no devices found\n");
        say_probed();
        return EXIT_OK;
    }
    fprintf(out(), "%-3s  %-40s  %-8s  %-9s  %s\n", "#", "name", "medium", "state", "signal");
    for (size_t i = 0; i < found.size(); ++i)
        fprintf(out(), "%-3zu  %-40s  %-8s  %-9s  %u\n", i, found[i].DeviceName,
                medium_text(found[i].DeviceConnectMedia),
                availability_text(found[i].DeviceAvailable), found[i].DeviceSignalQuality);
    fprintf(out(), "\"vkpt -d N COMMAND\" opens entry N; \"vkpt use N\" makes it the device hosts "
                   "get without a name\n");
    say_probed();
    return EXIT_OK;
}

std::string scanned_device_name(const std::string &index) {
    // Anything that is not purely digits, including an empty string, is returned unchanged and
    // treated as a device name.
    if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) return index;
    std::string path = last_scan_path(false);
    std::ifstream f(path);
    if (path.empty() || !f)
        throw Failure(EXIT_USAGE, "-d " + index + ": no scan yet (run vkpt scan)");
    // More digits than a scan has entries never name one.
    unsigned long n = index.size() > 3 ? SCAN_MAX : strtoul(index.c_str(), nullptr, 10);
    std::string line;
    // At most SCAN_MAX lines are read, so n of 32 or more never matches. For example, "-d 2"
    // returns the third line, while "-d 0005" has more than 3 digits, becomes 32 and fails.
    for (unsigned long i = 0; i < SCAN_MAX && std::getline(f, line); ++i)
        if (i == n) return line;
    throw Failure(EXIT_USAGE, "-d " + index + ": the last scan found no device " + index);
}

const Command SCAN_COMMAND = {
    "scan",
    "  scan                                reachable devices, numbered for -d N and use N\n",
    "usage: vkpt scan\n"
    "Scans for reachable devices (open here, configured, default addresses, BLE) and\n"
    "lists them with their index, name, medium, state and signal, then which\n"
    "addresses it probed. Probing silent addresses takes up to 2 s each and BLE\n"
    "3 s. A VCI at another address is found once j2534.json names it (\"vkpt use\n"
    "vk0;nADDRESS\"). The list is kept: \"-d N\" opens entry N of the last scan,\n"
    "\"vkpt use N\" makes it the configured device.\n",
    Needs::LIBRARY,
    validate_no_args,
    run_scan,
    nullptr};

} // namespace vkpt
