// vkpt register and vkpt unregister: the entries that hosts scan for pass-thru libraries
// (register.cpp writes them).
#include "commands.h"
#include "register.h"

namespace vkpt {

namespace {

// Adapts the parsed command-line options to RegisterOptions and hands them to run_register or
// run_unregister, which write or remove the host entries. register_options copies opt.reg and
// overlays the library path and the JSON flag from the global options. Both commands need nothing
// opened, take no positional arguments and fill the cJSON result through an options-based runner
// instead of a context runner.
RegisterOptions register_options(const Options &opt) {
    RegisterOptions reg = opt.reg;
    reg.lib = opt.lib;
    reg.json = opt.json;
    return reg;
}

int run_register_command(const Options &opt, cJSON *result) {
    return run_register(register_options(opt), result);
}

int run_unregister_command(const Options &opt, cJSON *result) {
    return run_unregister(register_options(opt), result);
}

} // namespace

// The runner taking a Context is null and the options-based runner is set, matching
// Needs::NOTHING: no library or device is opened for this command.
const Command REGISTER_COMMAND = {
    "register",
    "  register [--lp64] [--system]        make the library known to hosts\n",
    "usage: vkpt [--lib PATH] register [--lp64] [--system] [--print]\n"
    "Writes the entry that hosts scan for pass-thru libraries: ~/.passthru/j2534vk.json,\n"
    "or with --lp64 j2534vk_lp64.json for the library of unsigned-long hosts. The entry\n"
    "names the installed library by its absolute path (or --lib PATH). Running it again\n"
    "replaces the entry.\n"
    "  --system   /etc/passthru/ instead, for every user\n"
    "  --print    print the entry instead of writing it\n",
    Needs::NOTHING,
    validate_no_args,
    nullptr,
    run_register_command};

// Same shape as register; the scope (~/.passthru/ or /etc/passthru/) comes through the same copied
// RegisterOptions.
const Command UNREGISTER_COMMAND = {
    "unregister",
    "  unregister [--system]               remove the library's host entries\n",
    "usage: vkpt unregister [--system]\n"
    "Removes this library's entries (j2534vk.json and j2534vk_lp64.json) from\n"
    "~/.passthru/, or from /etc/passthru/ with --system; other entries stay.\n",
    Needs::NOTHING,
    validate_no_args,
    nullptr,
    run_unregister_command};

} // namespace vkpt
