// The subcommands. Each opens the device, does its work and closes it; failures are thrown
// as Failure and end in main.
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

// Results for --json go into `result`; text goes to standard output as the work proceeds.
struct Context {
    const Api &api;
    const Options &opt;
    cJSON *result;
};

// Checks the subcommand's arguments before anything is loaded; throws Failure(EXIT_USAGE).
void validate(const Options &opt);

int run_info(Context &ctx);
int run_monitor(Context &ctx);
int run_send(Context &ctx);
int run_uds(Context &ctx);
int run_ioctl(Context &ctx);
// Firmware update and the VCI's configuration, service.cpp.
void validate_service(const Options &opt);
int run_ota(Context &ctx);
int run_config(Context &ctx);
// The boot loader, boot.cpp: the image is checked before anything is loaded.
void validate_boot(const Options &opt);
// The device the boot commands work on. For a network VCI the library is pointed at a
// configuration folder of this process alone whose one device is that VCI.
struct BootPlan {
    std::string name;          // as PassThruOpen takes it
    bool relay = false;        // reached through a relay: the library latches it at the open
    std::string address;       // of a network VCI
    std::string sn;            // its serial number as j2534.json keeps it
    std::string private_dir;   // removed by end_boot
    std::string config_folder; // holds Morlint/ in private_dir
};
// Before the library is loaded; throws Failure(EXIT_USAGE) for a device the boot loader
// cannot be reached on, or (flash, about) whose serial number is not known.
BootPlan plan_boot(const Options &opt, const std::string &name);
void end_boot(const BootPlan &plan);
int run_flash(Context &ctx, const BootPlan &plan);
int run_boot(Context &ctx, BootPlan &plan);
// Asks the VCI for its serial number (open, version, close); false with the reason in `why`.
bool ask_serial(const Api &api, const std::string &name, uint32_t &serial, std::string &why);
// Device scan, scan.cpp.
int run_scan(Context &ctx);
// The device name for "-d": entry N of the last scan when the value is a number, else the
// value itself. Throws Failure(EXIT_USAGE) for a number the last scan has no entry for.
std::string scanned_device_name(const std::string &value);

} // namespace vkpt
