// vkpt use: the device hosts get without a name, in the library's j2534.json (config.cpp).
#include <memory>
#include <string>

#include "boot.h"
#include "config.h"

namespace vkpt {

namespace {

// The VCI is asked for its serial number through the library, loaded only for that.
int run_use_command(const Options &opt, cJSON *result) {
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
    return run_use(opt, result, ask);
}

} // namespace

const Command USE_COMMAND = {
    "use",
    "  use [N|NAME]                        make a device the one hosts get without a name\n",
    "usage: vkpt use [N|NAME]\n"
    "Makes a device the current one in the library's j2534.json: hosts that open\n"
    "without a name (and vkpt without -d) get it. N is entry N of the last scan, NAME\n"
    "a device name (vk0;nADDRESS, vk0;cPORT, vk0;bNAME); an entry that already\n"
    "reaches it becomes current, else one is added. Other entries stay. It asks the\n"
    "VCI for its serial number and keeps it in the entry (\"sn\", with the family\n"
    "letters the entry had, else VK): flashing needs it. Without an argument it\n"
    "shows the current device.\n",
    Needs::NOTHING,
    validate_use,
    nullptr,
    run_use_command};

} // namespace vkpt
