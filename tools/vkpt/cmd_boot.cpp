// vkpt boot: the boot loader's version and serial number, and the restart into it.
#include <cstdio>
#include <string>

#include "boot.h"
#include "config.h"

namespace vkpt {

namespace {

// Exactly one argument, and it must be about or start.
void validate_boot(const Options &o) {
    if (o.args.size() != 1 || (o.args[0] != "about" && o.args[0] != "start"))
        throw usage("boot needs about or start");
}

int run_boot(Context &ctx) {
    // The start path writes the serial number into this shared plan.
    BootPlan &plan = *ctx.boot;
    if (ctx.opt.args[0] == "start") {
        need(ctx.api.StartBoot_, "StartBoot");
        Device dev(ctx.api, plan.name);
        // The serial number, which flashing needs, while the application still answers.
        std::string sn;
        // The serial number is read only when the plan has an address; otherwise sn stays empty
        // and no configuration is written.
        if (!plan.address.empty()) {
            char fw[256] = {}, dll[256] = {}, apiv[256] = {};
            check(ctx.api, "PassThruReadVersion", ctx.api.ReadVersion(dev.id(), fw, dll, apiv));
            uint32_t serial = 0;
            // A version text with no serial number stops the command before StartBoot is sent.
            if (!serial_of_version(fw, serial))
                throw Failure(EXIT_CALL_FAILED, "the VCI's version answer \"" + std::string(fw) +
                                                    "\" has no serial number");
            // The serial is saved to the configuration before StartBoot, because once the device
            // restarts the application no longer answers the version query.
            plan.sn = sn = note_serial(plan.address, serial);
            write_private_config(plan);
        }
        check(ctx.api, "StartBoot", ctx.api.StartBoot_(dev.id()));
        dev.close();
        if (ctx.opt.json) {
            cJSON_AddStringToObject(ctx.result, "boot", "started");
            if (!sn.empty()) cJSON_AddStringToObject(ctx.result, "sn", sn.c_str());
        } else {
            if (!sn.empty()) fprintf(out(), "serial number %s kept in j2534.json\n", sn.c_str());
            fprintf(out(),
                    "the device restarts into its boot loader; next: \"vkpt%s boot about\" "
                    "or \"vkpt%s flash IMAGE\"\n",
                    d_option(ctx.opt).c_str(), d_option(ctx.opt).c_str());
        }
        return EXIT_OK;
    }
    need(ctx.api.BootAbout_, "BootAbout");
    // about needs the device already in its boot loader; any nonzero BootAbout result becomes a
    // boot failure.
    need_boot_loader(ctx, plan);
    uint32_t version = 0, sn = 0;
    int32_t r = ctx.api.BootAbout_(&version, &sn);
    if (r != 0) throw boot_failed(ctx.api, ctx.opt, "BootAbout", r);
    if (ctx.opt.json) {
        cJSON_AddNumberToObject(ctx.result, "boot_version", version);
        cJSON_AddNumberToObject(ctx.result, "serial", sn);
    } else {
        fprintf(out(), "boot loader version 0x%08X, serial number %u\n", version, sn);
    }
    return EXIT_OK;
}

} // namespace

const Command BOOT_COMMAND = {
    "boot",
    "  boot about|start                    the boot loader's version and serial; enter it\n",
    "usage: vkpt [-d NAME] boot about|start\n"
    "  about  prints the boot loader's version and serial number (the VCI must be in\n"
    "         its boot loader)\n"
    "  start  asks the device to restart into its boot loader; a network VCI is first\n"
    "         asked for its serial number, which j2534.json keeps for flashing\n",
    Needs::BOOT,
    validate_boot,
    run_boot,
    nullptr};

} // namespace vkpt
