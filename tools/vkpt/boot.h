// The boot loader's commands (flash, boot) and what they share: the device they work on, the
// check that a boot loader answers, and their failures.
#pragma once

#include <cstdint>
#include <string>

#include "commands.h"

namespace vkpt {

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
// The configuration file of the private folder: the one device, and the user's log keys.
void write_private_config(const BootPlan &plan);
// Asks the VCI for its serial number (open, version, close); false with the reason in `why`.
bool ask_serial(const Api &api, const std::string &name, uint32_t &serial, std::string &why);
// The serial number from a version text "FW:1203;HW:00001A2B;SN:345".
bool serial_of_version(const char *text, uint32_t &serial);

// " -d NAME" as the user would type it again, or nothing for the configured device.
std::string d_option(const Options &o);
// A failed boot call: its result, what it means and what to do next, and the library's
// last-error text when it has one.
Failure boot_failed(const Api &api, const Options &o, const char *call, int32_t r);
// Flash and about need the boot loader: when none answers (a VCI that still runs its
// application, say) that is said at once, with the step that restarts it into its boot
// loader, instead of after the boot calls' own time-outs.
void need_boot_loader(Context &ctx, const BootPlan &plan);

} // namespace vkpt
