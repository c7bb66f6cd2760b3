// The library's j2534.json as vkpt reads and edits it: which device hosts get when they open
// without a name, and "vkpt use" that changes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commands.h"

namespace vkpt {

// The folder of j2534.json and of the log folder "vklogs", found as the library finds it;
// empty when there is no home. Found once: later changes of the environment do not move it.
std::string config_dir();

// The forms of device name vkpt takes, for messages.
extern const char DEVICE_NAME_FORMS[];

// Throws Failure(EXIT_USAGE) naming the accepted forms when `name` is not a device name the
// library opens as written: no ';', an unknown link letter, an empty or over-long address
// (the library would cut it and open another), a relay name without its user or serial
// number or with a malformed value.
void check_device_name(const std::string &name);

// The address of a network name "vk0;nADDRESS"; empty for other names.
std::string network_address(const std::string &name);
bool is_relay_name(const std::string &name);

// Serial numbers as j2534.json keeps them: the family letters that pick the boot loader
// (VK, S, N, M, C), then the number the VCI reports.
bool serial_has_family(const std::string &sn);
// `number` with the family letters of `old`, else "VK".
std::string serial_text(const std::string &old, uint32_t number);
// The "sn" of the first entry of j2534.json that reaches network address `address`; empty
// when there is none.
std::string noted_serial(const std::string &address);
// Writes `number` as the serial number of the entry that reaches `address` (family letters
// kept), adding a non-current entry when none does; returns the "sn" written.
std::string note_serial(const std::string &address, uint32_t number);

struct ConfiguredDevice {
    std::string path;               // j2534.json
    bool exists = false;            // the file is there (the library writes it on first use)
    bool parses = true;             // false: hosts' opens without a name fail
    std::string name;               // what an open without a name opens; empty for a relay
    int index = 0;                  // its entry in "devices"
    bool untouched_default = false; // still the defaults the library writes
};

ConfiguredDevice configured_device();

// A copy of top-level key `key` of the user's j2534.json; null when it has none.
cJSON *user_config_key(const char *key);

// The network addresses of the entries of j2534.json, which the scan probes.
std::vector<std::string> configured_addresses();

// The note on standard error about an untouched default, and how to pick a device.
void note_untouched_default(const ConfiguredDevice &c);

// Asks the VCI `name` for its serial number; false with the reason in `why` when it cannot.
using AskSerial = std::function<bool(const std::string &name, uint32_t &serial, std::string &why)>;

// vkpt use [N|NAME]: makes a device the current one and keeps its serial number, or shows the
// current one.
void validate_use(const Options &o);
int run_use(const Options &o, cJSON *result, const AskSerial &ask);

} // namespace vkpt
