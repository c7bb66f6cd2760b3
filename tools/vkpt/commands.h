// The commands: the options they read, the context they run in, and their table; each command
// is one file, cmd_NAME.cpp. Each opens the device, does its work and closes it; failures are
// thrown as Failure and end in main.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "parse.h"
#include "passthru.h"
#include "register.h"

namespace vkpt {

struct Options {
    std::string command;
    std::string lib;
    std::string device; // empty: the configuration's current device
    bool json = false;
    bool verbose = false;

    bool has_protocol = false;
    uint32_t protocol = 0;
    bool has_baud = false;
    uint32_t baud = 500000;
    bool has_flags = false;
    uint32_t flags = 0; // connect flags
    std::vector<FilterSpec> filters;
    bool has_count = false;
    uint32_t count = 0;
    bool has_seconds = false;
    double seconds = 0;
    bool has_tx = false, has_rx = false;
    CanId tx, rx;
    bool pad = true;
    RegisterOptions reg;           // register, unregister
    bool candump = false;          // monitor prints candump -L lines
    bool version = false;          // --version
    bool force = false;            // flash takes an image of only 0x00 or only 0xFF
    std::vector<std::string> args; // positional arguments of the subcommand
};

struct BootPlan;

// Results for --json go into `result`; text goes to standard output as the work proceeds.
struct Context {
    const Api &api;
    const Options &opt;
    cJSON *result;
    BootPlan *boot = nullptr; // flash and boot: the plan made before the library was loaded
};

// What a command needs before it runs.
enum class Needs {
    NOTHING, // runs without the library, or loads it itself: run_alone
    LIBRARY, // the library loaded
    DEVICE,  // the device named on standard error, then the library loaded
    BOOT,    // as DEVICE, with the boot plan made before the library is loaded
};

// One command of vkpt. Its file defines it; the table in commands.cpp lists them in the order
// of the help.
struct Command {
    const char *name;
    const char *summary; // its lines under "commands:" in vkpt --help
    const char *help;    // vkpt help NAME
    Needs needs;
    // Checks the arguments before anything is loaded; throws Failure(EXIT_USAGE).
    void (*validate)(const Options &o);
    int (*run)(Context &ctx);
    int (*run_alone)(const Options &o, cJSON *result); // Needs::NOTHING
};

extern const Command SCAN_COMMAND, USE_COMMAND, INFO_COMMAND, MONITOR_COMMAND, SEND_COMMAND,
    UDS_COMMAND, IOCTL_COMMAND, VBATT_COMMAND, OTA_COMMAND, CONFIG_COMMAND, REGISTER_COMMAND,
    UNREGISTER_COMMAND, FLASH_COMMAND, BOOT_COMMAND;

// A usage failure (exit 2) with its message.
Failure usage(const std::string &msg);
// Refuses every argument: throws usage() naming the first.
void validate_no_args(const Options &o);

// The command called `name`; null when there is none.
const Command *find_command(const std::string &name);
// Every command's summary lines, in the order of the table.
std::string command_summaries();

// The device name for "-d": entry N of the last scan when the value is a number, else the
// value itself. Throws Failure(EXIT_USAGE) for a number the last scan has no entry for.
std::string scanned_device_name(const std::string &value);

} // namespace vkpt
