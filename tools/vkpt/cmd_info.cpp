// vkpt info: versions, device status and battery voltage.
#include <cstdio>

#include "bus.h"
#include "config.h"
#include "names.h"

namespace vkpt {

namespace {

int run_info(Context &ctx) {
    const Api &api = ctx.api;
    Device dev(api, ctx.opt.device);
    // Zeroed buffers keep the version texts terminated.
    char fw[256] = {}, dll[256] = {}, apiv[256] = {};
    check(api, "PassThruReadVersion", api.ReadVersion(dev.id(), fw, dll, apiv));

    // The status query is our extension: a library or VCI without it is no failure of info.
    uint16_t tp = 0;
    uint32_t mem = 0, mv = 0;
    // Starting at ERR_NOT_SUPPORTED makes a library without the Status export take the
    // not-supported branches below.
    int32_t st = ERR_NOT_SUPPORTED;
    if (api.Status) {
        st = api.Status(dev.id() << 16, &tp, &mem, &mv);
        // ERR_NOT_SUPPORTED is kept as an answer rather than a failure; any other status goes
        // through check.
        if (st != ERR_NOT_SUPPORTED) check(api, "PassThruStatus", st);
    }
    // The device is closed before printing; every value shown has already been read.
    dev.close();

    std::string name = ctx.opt.device;
    // Without -d the name comes from the configuration, with a placeholder when it names no
    // device.
    if (name.empty()) {
        const ConfiguredDevice c = configured_device();
        name = c.name.empty() ? "(configured device)" : c.name + " (configured)";
    }
    if (ctx.opt.json) {
        json_add_str(ctx.result, "device", name);
        json_add_str(ctx.result, "library_path", api.path);
        json_add_str(ctx.result, "firmware", fw);
        json_add_str(ctx.result, "library", dll);
        json_add_str(ctx.result, "api", apiv);
        // status and battery_mv hold values only after a successful call; otherwise both are null
        // and status_error says why.
        if (st == STATUS_NOERROR) {
            cJSON *s = cJSON_AddObjectToObject(ctx.result, "status");
            json_add_num(s, "tp", tp);
            json_add_num(s, "mem", mem);
            json_add_num(ctx.result, "battery_mv", mv);
        } else {
            cJSON_AddNullToObject(ctx.result, "status");
            cJSON_AddNullToObject(ctx.result, "battery_mv");
            json_add_str(ctx.result, "status_error", api.Status ? status_name(st) : "no export");
        }
        return EXIT_OK;
    }
    fprintf(out(), "device    %s\n", name.c_str());
    fprintf(out(), "firmware  %s\n", fw);
    fprintf(out(), "library   %s (%s)\n", dll, api.path.c_str());
    fprintf(out(), "api       %s\n", apiv);
    if (st == STATUS_NOERROR) {
        fprintf(out(), "status    tp:%u mem:%u\n", tp, mem);
        fprintf(out(), "battery   %s\n", volts(mv).c_str());
    } else if (api.Status) {
        fprintf(out(), "status    not supported (%s)\n", status_name(st).c_str());
    } else {
        fprintf(out(), "status    not available (the library has no PassThruStatus)\n");
    }
    return EXIT_OK;
}

} // namespace

const Command INFO_COMMAND = {
    "info",
    "  info                                versions, device status and battery voltage\n",
    "usage: vkpt [-d NAME] info\n"
    "Opens the device and prints firmware, library and API versions, then the device\n"
    "status and battery voltage (PassThruStatus; shown as not supported when the\n"
    "device or library lacks it).\n",
    Needs::DEVICE,
    validate_no_args,
    run_info,
    nullptr};

} // namespace vkpt
