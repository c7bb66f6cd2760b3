// vkpt: a pass-thru console. Loads the library by path, as hosts do, and drives one device
// from the shell: versions, bus monitor, sending, one UDS request, channel parameters,
// firmware update and the device's configuration.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "commands.h"
#include "config.h"
#include "names.h"
#include "reason.h"
#include "register.h"
#include "results.h"

#ifndef VKPT_VERSION
#define VKPT_VERSION "0"
#endif

using namespace vkpt;

namespace {

const char USAGE[] =
    "usage: vkpt [--lib PATH] [-d NAME] [--json] [-v] COMMAND [OPTIONS] [ARGS]\n"
    "       vkpt --version\n"
    "\n"
    "commands:\n"
    "  scan                                reachable devices, numbered for -d N and use N\n"
    "  use [N|NAME]                        make a device the one hosts get without a name\n"
    "  info                                versions, device status and battery voltage\n"
    "  monitor -p PROTO [-b BAUD] [...]    print received messages until Ctrl-C\n"
    "  send -p PROTO [-b BAUD] ID#DATA...  write messages\n"
    "  uds --tx ID --rx ID HEXBYTES        an ISO 15765 request and its answer\n"
    "  uds --tx ID --rx ID dtc|clear-dtc|read DID...|security LEVEL [KEY]  decoded helpers\n"
    "  uds --tx ID --rx ID STEP, STEP...   several requests on one connection\n"
    "  ioctl [get P...] [set P=V...] [vbatt]  channel parameters and battery voltage\n"
    "  vbatt                               battery voltage (ioctl READ_VBATT)\n"
    "  ota FILE                            firmware update from an update file\n"
    "  config read|write FILE|reset|reboot the device's configuration text\n"
    "  register [--lp64] [--system]        make the library known to hosts\n"
    "  unregister [--system]               remove the library's host entries\n"
    "  flash IMAGE                         write a firmware image through the boot loader\n"
    "  boot about|start                    the boot loader's version and serial; enter it\n"
    "  help [COMMAND|results]              this text, a command's, or the results table\n"
    "\n"
    "options of every command:\n"
    "  --lib PATH   library to load (default: the installed one beside vkpt, else the one\n"
    "               of the build tree, else libj2534vk_v04_04.so from the loader's path)\n"
    "  -d, --device NAME  device name as PassThruOpen takes it: vk0;nADDRESS, vk0;cPORT,\n"
    "               vk0;bNAME, vk0;mMAC, vk0;h:RELAY;u:USER;s:SERIAL[;p:PIN][;t:TYPE], or N\n"
    "               for entry N of the last scan (default: the configuration's current\n"
    "               device); other names are refused\n"
    "  --json       machine-readable output (one JSON object; monitor: one per message)\n"
    "  -v, --verbose  show the library's own console lines (on standard error)\n"
    "  -h, --help   help; \"vkpt COMMAND --help\" for one command\n"
    "  --version    vkpt's version\n"
    "\n"
    "identifiers are hex: 1-3 digits for 11-bit (7E0), 8 digits for 29-bit (18DAF110).\n"
    "exit status: 0 ok, 1 a library call failed, 2 bad usage or input, 3 library not\n"
    "loadable or an export missing, 4 no answer in time, 5 negative response,\n"
    "130 interrupted.\n"
    "every command that opens a device names it first on standard error.\n";

const std::map<std::string, const char *> COMMAND_HELP = {
    {"scan", "usage: vkpt scan\n"
             "Scans for reachable devices (open here, configured, default addresses, BLE) and\n"
             "lists them with their index, name, medium, state and signal, then which\n"
             "addresses it probed. Probing silent addresses takes up to 2 s each and BLE\n"
             "3 s. A VCI at another address is found once j2534.json names it (\"vkpt use\n"
             "vk0;nADDRESS\"). The list is kept: \"-d N\" opens entry N of the last scan,\n"
             "\"vkpt use N\" makes it the configured device.\n"},
    {"use", "usage: vkpt use [N|NAME]\n"
            "Makes a device the current one in the library's j2534.json: hosts that open\n"
            "without a name (and vkpt without -d) get it. N is entry N of the last scan, NAME\n"
            "a device name (vk0;nADDRESS, vk0;cPORT, vk0;bNAME); an entry that already\n"
            "reaches it becomes current, else one is added. Other entries stay. It asks the\n"
            "VCI for its serial number and keeps it in the entry (\"sn\", with the family\n"
            "letters the entry had, else VK): flashing needs it. Without an argument it\n"
            "shows the current device.\n"},
    {"info", "usage: vkpt [-d NAME] info\n"
             "Opens the device and prints firmware, library and API versions, then the device\n"
             "status and battery voltage (PassThruStatus; shown as not supported when the\n"
             "device or library lacks it).\n"},
    {"monitor",
     "usage: vkpt [-d NAME] monitor -p PROTO [-b BAUD] [--filter MASK:PATTERN[:FLOWID]]...\n"
     "                              [-n COUNT] [-t SECONDS] [--flags N] [--candump]\n"
     "Connects and prints received messages as they come:\n"
     "  SECONDS.MICROS  ID  [LEN]  DATA  FLAGS\n"
     "  -p, --protocol PROTO  CAN, ISO15765, ISO9141, ISO14230, J1850VPW, J1850PWM,\n"
     "                  or a number\n"
     "  -b, --baud BAUD  bit rate (default 500000)\n"
     "  --filter M:P    pass filter: identifier & M == P (hex); default: all pass (CAN)\n"
     "  --filter M:P:F  ISO 15765 flow-control filter, F the identifier flow control goes\n"
     "                  to; ISO 15765 needs at least one\n"
     "  -n, --count COUNT  stop after COUNT messages\n"
     "  -t, --timeout SECONDS  stop after SECONDS; with -n, fewer than COUNT by then is\n"
     "                  exit 4\n"
     "  --flags N       connect flags (default CAN_ID_BOTH, 0x800)\n"
     "  --candump       print as candump -L does: (EPOCH.MICROS) can0 ID#DATA, the host's\n"
     "                  time at receipt; such a capture plays back with vci-sim --replay\n"
     "                  and the can-utils\n"
     "Stops on Ctrl-C with exit status 0.\n"},
    {"send", "usage: vkpt [-d NAME] send -p PROTO [-b BAUD] [--filter ...] [--flags N] ID#DATA...\n"
             "Writes the messages, up to 64 per call, at -b BAUD (default 500000):\n"
             "7E0#0210030000000000, 18DAF110#3E00 (29-bit), 123# (no data). DATA is hex,\n"
             "'.' may separate bytes.\n"
             "  -p, --protocol PROTO  as for monitor\n"
             "  -b, --baud BAUD  bit rate (default 500000)\n"
             "  --filter M:P    filters as for monitor\n"
             "  --flags N       connect flags\n"
             "Exit 1 when the device accepts fewer messages than were given.\n"},
    {"uds",
     "usage: vkpt [-d NAME] uds --tx ID --rx ID [-b BAUD] [-t SECONDS] [--no-pad] STEP[, STEP]...\n"
     "Sends ISO 15765 requests from ID --tx, with a flow-control filter for the\n"
     "answers from --rx, and prints requests and answers in hex. A STEP is request\n"
     "bytes in hex or a helper; steps separated by commas go out in turn on one\n"
     "connection, e.g. \"10 03, security 1 9FF9ED68, read F190\"; the first negative\n"
     "answer or missing answer ends the run. A VIN read (22 F1 90) also prints the VIN.\n"
     "Waits -t SECONDS per request (default 2, plus 5 after each response pending).\n"
     "  --tx ID          identifier the requests go from\n"
     "  --rx ID          identifier the answers come from\n"
     "  -b, --baud BAUD  bit rate (default 500000)\n"
     "  -t, --timeout SECONDS  wait per request\n"
     "  --flags N        connect flags (default: CAN_29BIT_ID when an identifier is 29-bit)\n"
     "  --no-pad         frames are padded unless this is given\n"
     "Exit 4 when no answer arrives, 5 for a negative response.\n"
     "Helpers, printing decoded results:\n"
     "  dtc [MASK]         DTCs whose status matches MASK (19 02, default FF)\n"
     "  clear-dtc [GROUP]  clears the DTCs of GROUP (14, default FFFFFF: all)\n"
     "  read DID...        one data identifier read (22) per DID, value in hex and text\n"
     "  security LEVEL [KEY]  asks for the seed of LEVEL (27); with KEY (hex) sends it\n"},
    {"ioctl", "usage: vkpt [-d NAME] ioctl [-p PROTO] [-b BAUD] ACTION...\n"
              "Connects a channel (default CAN at 500000) and runs the actions in order:\n"
              "  get PARAM...        GET_CONFIG, e.g. get DATA_RATE LOOPBACK\n"
              "  set PARAM=VALUE...  SET_CONFIG, e.g. set LOOPBACK=1\n"
              "  vbatt               READ_VBATT\n"
              "PARAM is a name (DATA_RATE, LOOPBACK, ISO15765_BS, ...) or a number.\n"
              "  -p, --protocol PROTO  as for monitor (default CAN)\n"
              "  -b, --baud BAUD  bit rate (default 500000)\n"
              "  --flags N       connect flags (default 0)\n"},
    {"vbatt", "usage: vkpt [-d NAME] vbatt [-p PROTO] [-b BAUD]\n"
              "Battery voltage with ioctl READ_VBATT on a channel (default CAN at 500000).\n"
              "  -p, --protocol PROTO  as for monitor\n"
              "  -b, --baud BAUD  bit rate\n"
              "  --flags N       connect flags (default 0)\n"},
    {"ota", "usage: vkpt [-d NAME] ota FILE\n"
            "Streams the update file to the device with a progress bar (--json: one progress\n"
            "object per chunk). The file's header is checked before anything is sent. The\n"
            "device restarts afterwards and must be opened again.\n"},
    {"flash", "usage: vkpt [-d NAME] flash [--force] IMAGE\n"
              "Writes the firmware image (exactly 458752 bytes) through the boot loader of the\n"
              "device (-d NAME, else the configured one), with a progress bar (--json: one\n"
              "progress object per block). The size is checked before anything is sent; an\n"
              "image of only 0x00 or only 0xFF bytes needs --force. The VCI must be in its boot\n"
              "loader (\"vkpt boot start\" puts it there; one that still runs its application\n"
              "is named at once), and j2534.json must know its serial number (\"vkpt use\" or\n"
              "\"vkpt boot start\" keep it). The application starts afterwards. A first Ctrl-C\n"
              "lets the flash finish; a second stops at once (exit 130) and leaves the VCI in\n"
              "its boot loader. \"vkpt help results\" explains every result.\n"
              "  --force  write an image of only 0x00 or only 0xFF bytes\n"},
    {"boot", "usage: vkpt [-d NAME] boot about|start\n"
             "  about  prints the boot loader's version and serial number (the VCI must be in\n"
             "         its boot loader)\n"
             "  start  asks the device to restart into its boot loader; a network VCI is first\n"
             "         asked for its serial number, which j2534.json keeps for flashing\n"},
    {"config", "usage: vkpt [-d NAME] config read|write FILE|reset|reboot\n"
               "  read        prints the device's configuration text\n"
               "  write FILE  replaces it with the text of FILE, unchanged\n"
               "  reset       factory configuration; the device restarts\n"
               "  reboot      restarts the device\n"},
    {"register",
     "usage: vkpt [--lib PATH] register [--lp64] [--system] [--print]\n"
     "Writes the entry that hosts scan for pass-thru libraries: ~/.passthru/j2534vk.json,\n"
     "or with --lp64 j2534vk_lp64.json for the library of unsigned-long hosts. The entry\n"
     "names the installed library by its absolute path (or --lib PATH). Running it again\n"
     "replaces the entry.\n"
     "  --system   /etc/passthru/ instead, for every user\n"
     "  --print    print the entry instead of writing it\n"},
    {"unregister", "usage: vkpt unregister [--system]\n"
                   "Removes this library's entries (j2534vk.json and j2534vk_lp64.json) from\n"
                   "~/.passthru/, or from /etc/passthru/ with --system; other entries stay.\n"},
};

// Options that take a value, by every spelling, and the commands they apply to.
struct OptionInfo {
    const char *key;
    bool takes_value;
    std::set<std::string> commands; // empty: every command
};

const std::map<std::string, OptionInfo> OPTIONS = {
    {"--lib", {"--lib", true, {}}},
    {"-d", {"-d", true, {}}},
    {"--device", {"-d", true, {}}},
    {"--json", {"--json", false, {}}},
    {"-v", {"-v", false, {}}},
    {"--verbose", {"-v", false, {}}},
    {"-p", {"-p", true, {"monitor", "send", "ioctl", "vbatt"}}},
    {"--protocol", {"-p", true, {"monitor", "send", "ioctl", "vbatt"}}},
    {"-b", {"-b", true, {"monitor", "send", "uds", "ioctl", "vbatt"}}},
    {"--baud", {"-b", true, {"monitor", "send", "uds", "ioctl", "vbatt"}}},
    {"--flags", {"--flags", true, {"monitor", "send", "uds", "ioctl", "vbatt"}}},
    {"--filter", {"--filter", true, {"monitor", "send"}}},
    {"-n", {"-n", true, {"monitor"}}},
    {"--count", {"-n", true, {"monitor"}}},
    {"-t", {"-t", true, {"monitor", "uds"}}},
    {"--timeout", {"-t", true, {"monitor", "uds"}}},
    {"--tx", {"--tx", true, {"uds"}}},
    {"--rx", {"--rx", true, {"uds"}}},
    {"--no-pad", {"--no-pad", false, {"uds"}}},
    {"--lp64", {"--lp64", false, {"register"}}},
    {"--system", {"--system", false, {"register", "unregister"}}},
    {"--print", {"--print", false, {"register"}}},
    {"--candump", {"--candump", false, {"monitor"}}},
    {"--version", {"--version", false, {}}},
    {"--force", {"--force", false, {"flash"}}},
};

Failure usage(const std::string &msg) {
    return Failure(EXIT_USAGE, msg);
}

void set_option(Options &o, const std::string &key, const std::string &spelled,
                const std::string &v) {
    auto bad = [&]() { return usage("bad value for " + spelled + ": \"" + v + "\""); };
    std::string why;
    if (key == "--lib") {
        o.lib = v;
    } else if (key == "-d") {
        o.device = v;
    } else if (key == "-p") {
        if (!parse_protocol(v, o.protocol)) throw usage("unknown protocol \"" + v + "\"");
        o.has_protocol = true;
    } else if (key == "-b") {
        if (!parse_u32(v, 0xFFFFFFFFu, o.baud) || o.baud == 0) throw bad();
        o.has_baud = true;
    } else if (key == "--flags") {
        if (!parse_u32(v, 0xFFFFFFFFu, o.flags)) throw bad();
        o.has_flags = true;
    } else if (key == "--filter") {
        FilterSpec f;
        if (!parse_filter(v, f, why)) throw usage(why);
        o.filters.push_back(f);
    } else if (key == "-n") {
        if (!parse_u32(v, 0xFFFFFFFFu, o.count)) throw bad();
        o.has_count = true;
    } else if (key == "-t") {
        if (!parse_seconds(v, o.seconds)) throw bad();
        o.has_seconds = true;
    } else if (key == "--tx" || key == "--rx") {
        if (!parse_can_id(v, key == "--tx" ? o.tx : o.rx, why)) throw usage(why);
        (key == "--tx" ? o.has_tx : o.has_rx) = true;
    }
}

// Returns false when help was asked for (and printed).
bool parse_args(int argc, char **argv, Options &o) {
    bool help = false;
    std::vector<std::string> seen; // spellings, to check they apply to the command
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            help = true;
            continue;
        }
        if (a.size() > 1 && a[0] == '-') {
            std::string name = a, value;
            bool inline_value = false;
            size_t eq = a.find('=');
            if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                inline_value = true;
            }
            auto it = OPTIONS.find(name);
            if (it == OPTIONS.end()) throw usage("unknown option " + name);
            const OptionInfo &info = it->second;
            if (info.takes_value && !inline_value) {
                if (i + 1 >= argc) throw usage(name + " needs a value");
                value = argv[++i];
            } else if (!info.takes_value && inline_value) {
                throw usage(name + " takes no value");
            }
            seen.push_back(name);
            if (info.takes_value)
                set_option(o, info.key, name, value);
            else if (std::string(info.key) == "--json")
                o.json = true;
            else if (std::string(info.key) == "-v")
                o.verbose = true;
            else if (std::string(info.key) == "--no-pad")
                o.pad = false;
            else if (std::string(info.key) == "--lp64")
                o.reg.lp64 = true;
            else if (std::string(info.key) == "--system")
                o.reg.system = true;
            else if (std::string(info.key) == "--print")
                o.reg.print = true;
            else if (std::string(info.key) == "--candump")
                o.candump = true;
            else if (std::string(info.key) == "--version")
                o.version = true;
            else if (std::string(info.key) == "--force")
                o.force = true;
            continue;
        }
        if (o.command.empty())
            o.command = a;
        else
            o.args.push_back(a);
    }

    if (o.command == "help") {
        help = true;
        o.command = o.args.empty() ? "" : o.args[0];
        o.args.clear();
    }
    if (help && o.command == "results") {
        fputs(result_table().c_str(), out());
        return false;
    }
    if (!o.command.empty() && !COMMAND_HELP.count(o.command))
        throw usage("unknown command \"" + o.command + "\"");
    if (help) {
        fputs(o.command.empty() ? USAGE : COMMAND_HELP.at(o.command), out());
        return false;
    }
    if (o.version) {
        fprintf(out(), "vkpt %s\n", VKPT_VERSION);
        return false;
    }
    if (o.command.empty()) throw usage("no command given");
    for (const std::string &s : seen) {
        const OptionInfo &info = OPTIONS.at(s);
        if (!info.commands.empty() && !info.commands.count(o.command))
            throw usage(s + " does not apply to " + o.command);
    }
    if (o.command == "vbatt") {
        if (!o.args.empty()) throw usage("unexpected \"" + o.args[0] + "\"");
        o.command = "ioctl";
        o.args = {"vbatt"};
    }
    return true;
}

// The commands that open a device.
bool touches_device(const std::string &command) {
    static const std::set<std::string> commands = {"info", "monitor", "send",  "uds", "ioctl",
                                                   "ota",  "config",  "flash", "boot"};
    return commands.count(command) != 0;
}

// The device a command works on, named on standard error before anything is sent: -d NAME
// when given (refused unless it is a device name), else the configured one.
std::string name_device(const Options &o) {
    if (!o.device.empty()) {
        fprintf(stderr, "vkpt: device %s (-d)\n", o.device.c_str());
        return o.device;
    }
    const ConfiguredDevice c = configured_device();
    if (!c.parses)
        throw Failure(EXIT_CALL_FAILED, c.path + " does not parse, so there is no configured "
                                                 "device; name one with -d");
    if (c.name.empty())
        throw Failure(EXIT_USAGE, "the configured device is a relay, which hosts must name: "
                                  "give it with -d");
    fprintf(stderr, "vkpt: device %s (configured)\n", c.name.c_str());
    return c.name;
}

void print_json(cJSON *v) {
    char *s = cJSON_PrintUnformatted(v);
    if (s) fprintf(out(), "%s\n", s);
    cJSON_free(s);
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--json") == 0) opt.json = true;

    cJSON *result = cJSON_CreateObject();
    int rc = EXIT_OK;
    try {
        if (!parse_args(argc, argv, opt)) {
            cJSON_Delete(result);
            return EXIT_OK;
        }
        opt.device = scanned_device_name(opt.device);
        if (!opt.device.empty()) check_device_name(opt.device);
        validate(opt);
        if (opt.command == "use") {
            std::unique_ptr<Api> api;
            auto ask = [&](const std::string &name, uint32_t &serial, std::string &why) {
                try {
                    if (!api) {
                        separate_library_output(opt.verbose);
                        api = std::make_unique<Api>(load_library(opt.lib));
                    }
                    return ask_serial(*api, name, serial, why);
                } catch (const Failure &f) {
                    why = f.what();
                    return false;
                }
            };
            rc = run_use(opt, result, ask);
            if (opt.json) print_json(result);
            cJSON_Delete(result);
            return rc;
        }
        if (opt.command == "register" || opt.command == "unregister") {
            RegisterOptions reg = opt.reg;
            reg.lib = opt.lib;
            reg.json = opt.json;
            rc =
                opt.command == "register" ? run_register(reg, result) : run_unregister(reg, result);
            if (opt.json && result->child) print_json(result);
            cJSON_Delete(result);
            return rc;
        }
        const std::string device = touches_device(opt.command) ? name_device(opt) : "";
        // The boot commands point the library at the device before it is loaded.
        struct BootGuard {
            BootPlan plan;
            ~BootGuard() { end_boot(plan); }
        } boot;
        if (opt.command == "flash" || opt.command == "boot") boot.plan = plan_boot(opt, device);
        separate_library_output(opt.verbose);
        install_signal_handlers();
        Api api = load_library(opt.lib);
        Context ctx{api, opt, result};
        if (opt.command == "scan")
            rc = run_scan(ctx);
        else if (opt.command == "info")
            rc = run_info(ctx);
        else if (opt.command == "monitor")
            rc = run_monitor(ctx);
        else if (opt.command == "send")
            rc = run_send(ctx);
        else if (opt.command == "uds")
            rc = run_uds(ctx);
        else if (opt.command == "ota")
            rc = run_ota(ctx);
        else if (opt.command == "config")
            rc = run_config(ctx);
        else if (opt.command == "flash")
            rc = run_flash(ctx, boot.plan);
        else if (opt.command == "boot")
            rc = run_boot(ctx, boot.plan);
        else
            rc = run_ioctl(ctx);
        if (opt.json && result->child) print_json(result);
    } catch (const Failure &f) {
        fflush(out());
        fprintf(stderr, "vkpt: %s%s\n", f.what(),
                f.exit_code == EXIT_USAGE ? " (see vkpt --help)" : "");
        const ConfiguredDevice conf =
            opt.device.empty() && !f.call.empty() ? configured_device() : ConfiguredDevice{};
        const Reason why = failure_reason(f, opt.device.empty() ? conf.name : opt.device);
        for (const std::string &line : why.lines) {
            if (why.file.empty())
                fprintf(stderr, "vkpt: the library logged: %s\n", line.c_str());
            else
                fprintf(stderr, "vkpt: logged in %s: %s\n", why.file.c_str(), line.c_str());
        }
        if (!why.probe.empty()) fprintf(stderr, "vkpt: %s\n", why.probe.c_str());
        if (f.call == "PassThruOpen" && conf.untouched_default) note_untouched_default(conf);
        if (opt.json) {
            cJSON *e = cJSON_AddObjectToObject(result, "error");
            cJSON_AddStringToObject(e, "message", f.what());
            cJSON_AddNumberToObject(e, "exit", f.exit_code);
            if (!f.call.empty()) {
                cJSON_AddStringToObject(e, "call", f.call.c_str());
                cJSON_AddStringToObject(e, "status", status_name(f.status).c_str());
                cJSON_AddNumberToObject(e, "code", f.status);
                cJSON_AddStringToObject(e, "text", f.text.c_str());
                if (!why.lines.empty()) {
                    cJSON *lines = cJSON_AddArrayToObject(e, "log_lines");
                    for (const std::string &line : why.lines)
                        cJSON_AddItemToArray(lines, cJSON_CreateString(line.c_str()));
                }
                if (!why.file.empty()) cJSON_AddStringToObject(e, "log_file", why.file.c_str());
                if (!why.probe.empty()) cJSON_AddStringToObject(e, "probe", why.probe.c_str());
            }
            print_json(result);
        }
        rc = f.exit_code;
    } catch (const std::exception &e) {
        fprintf(stderr, "vkpt: %s\n", e.what());
        rc = EXIT_CALL_FAILED;
    }
    cJSON_Delete(result);
    return rc;
}
