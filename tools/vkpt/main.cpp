// vkpt: a pass-thru console. Loads the library by path, as hosts do, and drives one device
// from the shell: versions, bus monitor, sending, one UDS request, channel parameters,
// firmware update and the device's configuration.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "boot.h"
#include "commands.h"
#include "config.h"
#include "names.h"
#include "reason.h"
#include "register.h"
#include "results.h"

#ifndef VKPT_VERSION
// Used when the build defines no VKPT_VERSION; --version prints it.
#define VKPT_VERSION "0"
#endif

using namespace vkpt;

namespace {

// The help; the commands' lines come from their table.
const char USAGE_HEAD[] =
    "usage: vkpt [--lib PATH] [-d NAME] [--json] [-v] COMMAND [OPTIONS] [ARGS]\n"
    "       vkpt --version\n"
    "\n"
    "commands:\n";

// Printed after USAGE_HEAD and the commands' summary lines when help names no command.
const char USAGE_TAIL[] =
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

// Options that take a value, by every spelling, and the commands they apply to.
struct OptionInfo {
    // The canonical spelling that set_option and parse_args switch on, so "--device" and "-d" are
    // handled alike.
    const char *key;
    bool takes_value;
    std::set<std::string> commands; // empty: every command
};

// Keys are the spellings a user may type. The command lists are checked in parse_args only once
// the command is known, so options may come before or after it.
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

// Stores an option that takes a value, by its canonical key; spelled is the user's spelling and is
// used only in messages. Options without a value are set in parse_args instead.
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
        // A baud of 0 is refused; any other 32-bit value is passed on.
        if (!parse_u32(v, 0xFFFFFFFFu, o.baud) || o.baud == 0) throw bad();
        o.has_baud = true;
    } else if (key == "--flags") {
        if (!parse_u32(v, 0xFFFFFFFFu, o.flags)) throw bad();
        o.has_flags = true;
    } else if (key == "--filter") {
        FilterSpec f;
        // parse_filter and parse_can_id put the reason for a failure in why, and it becomes the
        // usage message.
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
    // Options may come anywhere. The first word that is not an option is the command, and the rest
    // are its arguments.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            help = true;
            continue;
        }
        // A lone "-" is a positional word, not an option.
        if (a.size() > 1 && a[0] == '-') {
            std::string name = a, value;
            bool inline_value = false;
            size_t eq = a.find('=');
            // Only long options take "=value": "--baud=250000" splits into "--baud" and "250000",
            // while "-b=250000" is looked up whole and is unknown.
            if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                inline_value = true;
            }
            auto it = OPTIONS.find(name);
            if (it == OPTIONS.end()) throw usage("unknown option " + name);
            const OptionInfo &info = it->second;
            // An option that takes a value and has no "=" takes the next word, even one that
            // starts with '-'.
            if (info.takes_value && !inline_value) {
                if (i + 1 >= argc) throw usage(name + " needs a value");
                value = argv[++i];
            } else if (!info.takes_value && inline_value) {
                throw usage(name + " takes no value");
            }
            // The user's spelling is kept so that a later refusal names the option as it was
            // typed.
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

    // "help NAME" becomes NAME with help set, and any further words are dropped.
    if (o.command == "help") {
        help = true;
        o.command = o.args.empty() ? "" : o.args[0];
        o.args.clear();
    }
    // results is no command, so it is answered before the lookup would refuse it.
    if (help && o.command == "results") {
        fputs(result_table().c_str(), out());
        return false;
    }
    const Command *command = find_command(o.command);
    if (!o.command.empty() && !command) throw usage("unknown command \"" + o.command + "\"");
    // Help wins over --version and over the options' applicability, which is not checked on this
    // path.
    if (help) {
        if (command)
            fputs(command->help, out());
        else
            fprintf(out(), "%s%s%s", USAGE_HEAD, command_summaries().c_str(), USAGE_TAIL);
        return false;
    }
    // Without help, --version prints and stops, even when a known command is given.
    if (o.version) {
        fprintf(out(), "vkpt %s\n", VKPT_VERSION);
        return false;
    }
    if (o.command.empty()) throw usage("no command given");
    // OPTIONS.at cannot throw here, since every spelling in seen was found in the map above.
    for (const std::string &s : seen) {
        const OptionInfo &info = OPTIONS.at(s);
        if (!info.commands.empty() && !info.commands.count(o.command))
            throw usage(s + " does not apply to " + o.command);
    }
    // vbatt runs as "ioctl vbatt": its options were checked against vbatt above, and then the
    // ioctl command does the work.
    if (o.command == "vbatt") {
        if (!o.args.empty()) throw usage("unexpected \"" + o.args[0] + "\"");
        o.command = "ioctl";
        o.args = {"vbatt"};
    }
    return true;
}

// The device a command works on, named on standard error before anything is sent: -d NAME
// when given (refused unless it is a device name), else the configured one.
std::string name_device(const Options &o) {
    // In main, -d has already been turned from N into a name and checked, so it is used as it
    // stands.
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
    // cJSON_PrintUnformatted gives the object on one line; nothing is printed when it fails.
    char *s = cJSON_PrintUnformatted(v);
    if (s) fprintf(out(), "%s\n", s);
    cJSON_free(s);
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    // --json is found before parsing, so a usage failure thrown by parse_args is still reported as
    // JSON.
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--json") == 0) opt.json = true;

    // The command's results collect here, and it is freed on every path out of main.
    cJSON *result = cJSON_CreateObject();
    int rc = EXIT_OK;
    try {
        if (!parse_args(argc, argv, opt)) {
            cJSON_Delete(result);
            return EXIT_OK;
        }
        // An N given with -d becomes the scanned name before it is checked. An empty value stays
        // empty and means the configured device.
        opt.device = scanned_device_name(opt.device);
        if (!opt.device.empty()) check_device_name(opt.device);
        // parse_args has already refused an empty or unknown command, so this lookup is not null.
        const Command &command = *find_command(opt.command);
        if (command.validate) command.validate(opt);
        if (command.needs == Needs::NOTHING) {
            rc = command.run_alone(opt, result);
            // Printed only when the command put something in it.
            if (opt.json && result->child) print_json(result);
            cJSON_Delete(result);
            return rc;
        }
        const bool names_device = command.needs == Needs::DEVICE || command.needs == Needs::BOOT;
        const std::string device = names_device ? name_device(opt) : "";
        // The boot commands point the library at the device before it is loaded.
        struct BootGuard {
            BootPlan plan;
            ~BootGuard() { end_boot(plan); }
        } boot;
        // Other commands leave the plan default-built, and end_boot still runs on it.
        if (command.needs == Needs::BOOT) boot.plan = plan_boot(opt, device);
        // Called before load_library, so it is in place while the library loads.
        separate_library_output(opt.verbose);
        install_signal_handlers();
        Api api = load_library(opt.lib);
        // Only boot commands get the plan; the others see a null boot.
        Context ctx{api, opt, result, command.needs == Needs::BOOT ? &boot.plan : nullptr};
        rc = command.run(ctx);
        if (opt.json && result->child) print_json(result);
    } catch (const Failure &f) {
        // Standard output is flushed first, so earlier results come before the error on a shared
        // terminal.
        fflush(out());
        fprintf(stderr, "vkpt: %s%s\n", f.what(),
                f.exit_code == EXIT_USAGE ? " (see vkpt --help)" : "");
        // The configuration is read only when no -d was given and the failure came from a library
        // call.
        const ConfiguredDevice conf =
            opt.device.empty() && !f.call.empty() ? configured_device() : ConfiguredDevice{};
        // The device handed to failure_reason is the -d name when given, else the configured one.
        const Reason why = failure_reason(f, opt.device.empty() ? conf.name : opt.device);
        for (const std::string &line : why.lines) {
            if (why.file.empty())
                fprintf(stderr, "vkpt: the library logged: %s\n", line.c_str());
            else
                fprintf(stderr, "vkpt: logged in %s: %s\n", why.file.c_str(), line.c_str());
        }
        if (!why.probe.empty()) fprintf(stderr, "vkpt: %s\n", why.probe.c_str());
        // The default note follows only a failed PassThruOpen, and only when the configuration was
        // read above.
        if (f.call == "PassThruOpen" && conf.untouched_default) note_untouched_default(conf);
        // In JSON mode the error object joins whatever results the command added, and the whole is
        // printed even when it holds nothing else.
        if (opt.json) {
            cJSON *e = cJSON_AddObjectToObject(result, "error");
            cJSON_AddStringToObject(e, "message", f.what());
            cJSON_AddNumberToObject(e, "exit", f.exit_code);
            // The call fields appear only for failures of a library call.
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
