#include "commands.h"

namespace vkpt {

namespace {

// Every command, in the order of the help. A new command is its file and its row here.
const Command *const COMMANDS[] = {
    &SCAN_COMMAND,     &USE_COMMAND,        &INFO_COMMAND,  &MONITOR_COMMAND, &SEND_COMMAND,
    &UDS_COMMAND,      &IOCTL_COMMAND,      &VBATT_COMMAND, &OTA_COMMAND,     &CONFIG_COMMAND,
    &REGISTER_COMMAND, &UNREGISTER_COMMAND, &FLASH_COMMAND, &BOOT_COMMAND,
};

} // namespace

const Command *find_command(const std::string &name) {
    for (const Command *c : COMMANDS)
        if (name == c->name) return c;
    return nullptr;
}

std::string command_summaries() {
    std::string text;
    for (const Command *c : COMMANDS)
        text += c->summary;
    return text;
}

Failure usage(const std::string &msg) {
    return Failure(EXIT_USAGE, msg);
}

void validate_no_args(const Options &o) {
    if (!o.args.empty()) throw usage("unexpected \"" + o.args[0] + "\"");
}

} // namespace vkpt
