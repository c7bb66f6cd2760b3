// The library's j2534.json as vkpt reads and edits it: which device hosts get when they open
// without a name, and "vkpt use" that changes it.
#pragma once

#include <string>

#include "commands.h"

namespace vkpt {

// The folder of j2534.json and of the log folder "vklogs", found as the library finds it;
// empty when there is no home.
std::string config_dir();

struct ConfiguredDevice {
    std::string path;               // j2534.json
    bool exists = false;            // the file is there (the library writes it on first use)
    bool parses = true;             // false: hosts' opens without a name fail
    std::string name;               // what an open without a name opens; empty for a relay
    int index = 0;                  // its entry in "devices"
    bool untouched_default = false; // still the defaults the library writes
};

ConfiguredDevice configured_device();

// The note on standard error about an untouched default, and how to pick a device.
void note_untouched_default(const ConfiguredDevice &c);

// vkpt use [N|NAME]: makes a device the current one, or shows the current one.
void validate_use(const Options &o);
int run_use(const Options &o, cJSON *result);

} // namespace vkpt
