// vkpt config: the VCI's configuration text read, written or reset, and its restart.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands.h"

namespace vkpt {

namespace {

constexpr size_t CONFIG_READ_SIZE = 8192; // more than one answer frame holds

// The whole file, or a usage failure naming it.
std::string read_whole(const std::string &path) {
    // Binary mode keeps the bytes exactly as in the file, as write promises.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw usage("cannot read \"" + path + "\"");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void validate_config(const Options &o) {
    if (o.args.empty()) throw usage("config needs read, write FILE, reset or reboot");
    const std::string &a = o.args[0];
    // write takes a FILE as well, so it needs two arguments; the other actions need one.
    size_t want = a == "write" ? 2 : 1;
    if (a != "read" && a != "write" && a != "reset" && a != "reboot")
        throw usage("unknown config action \"" + a + "\"");
    if (o.args.size() != want)
        throw usage(a == "write" ? "config write needs one FILE"
                                 : "config " + a + " takes no FILE");
    // Reading the file here turns an unreadable FILE into a usage failure during validation;
    // run_config reads it again.
    if (a == "write") read_whole(o.args[1]);
}

int run_config(Context &ctx) {
    const Api &api = ctx.api;
    const std::string &action = ctx.opt.args[0];
    Device dev(api, ctx.opt.device);
    if (action == "read") {
        need(api.ConfigRead_, "ConfigRead");
        // The buffer starts zero-filled, and the text is used up to its first NUL.
        std::vector<char> buf(CONFIG_READ_SIZE);
        check(api, "ConfigRead",
              api.ConfigRead_(dev.id(), buf.data(), static_cast<uint32_t>(buf.size())));
        dev.close();
        if (ctx.opt.json)
            cJSON_AddStringToObject(ctx.result, "config", buf.data());
        else
            fprintf(out(), "%s\n", buf.data());
        return EXIT_OK;
    }
    if (action == "write") {
        need(api.ConfigWrite_, "ConfigWrite");
        std::string text = read_whole(ctx.opt.args[1]);
        // ConfigWrite_ gets a C string, so anything after an embedded NUL would be lost; such a
        // file is refused.
        if (text.find('\0') != std::string::npos)
            throw usage("\"" + ctx.opt.args[1] + "\" holds a NUL byte; the text ends there");
        check(api, "ConfigWrite", api.ConfigWrite_(dev.id(), text.c_str()));
        dev.close();
        if (ctx.opt.json)
            cJSON_AddNumberToObject(ctx.result, "written", static_cast<double>(text.size()));
        else
            fprintf(out(), "configuration written (%zu bytes)\n", text.size());
        return EXIT_OK;
    }
    bool reset = action == "reset";
    // need checks the export that matches the action.
    need(reset ? api.ConfigReset_ : api.ConfigReboot_, reset ? "ConfigReset" : "ConfigReboot");
    const char *call = reset ? "ConfigReset" : "ConfigReboot";
    check(api, call, reset ? api.ConfigReset_(dev.id()) : api.ConfigReboot_(dev.id()));
    // Reset and reboot restart the device, so the handle is marked with closed_by_library instead
    // of being closed with close().
    dev.closed_by_library();
    if (ctx.opt.json)
        cJSON_AddStringToObject(ctx.result, "config", reset ? "reset" : "rebooted");
    else
        fprintf(out(), "%s; the device restarts\n",
                reset ? "factory configuration restored" : "restart requested");
    return EXIT_OK;
}

} // namespace

const Command CONFIG_COMMAND = {
    "config",
    "  config read|write FILE|reset|reboot the device's configuration text\n",
    "usage: vkpt [-d NAME] config read|write FILE|reset|reboot\n"
    "  read        prints the device's configuration text\n"
    "  write FILE  replaces it with the text of FILE, unchanged\n"
    "  reset       factory configuration; the device restarts\n"
    "  reboot      restarts the device\n",
    Needs::DEVICE,
    validate_config,
    run_config,
    nullptr};

} // namespace vkpt
