// vkpt flash and vkpt boot: the boot loader's image write with its progress, about, start.
// The library's boot calls take no device: they reach the latched relay VCI, else the
// configuration's current device. vkpt points them at the device it names by giving the
// library, for this one process, a configuration folder of its own whose only device is that
// one (its log folder is the user's), so the user's j2534.json and its current device are
// never touched.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "config.h"
#include "link/boot/boot_packet.h"
#include "results.h"

namespace vkpt {

namespace {

constexpr int BAR_WIDTH = 40;

Failure usage(const std::string &msg) {
    return Failure(EXIT_USAGE, msg);
}

template <class F> void need(F fn, const char *name) {
    if (!fn) throw Failure(EXIT_LIBRARY, std::string("the library has no export ") + name);
}

// The image, read whole; a usage failure when it is a folder, cannot be read, has the wrong
// size, or (without --force) holds nothing but 0x00 or 0xFF bytes.
std::vector<char> read_image(const std::string &path, bool force) {
    struct stat st = {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw usage("\"" + path + "\" is a folder; flash needs an image file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw usage("cannot read \"" + path + "\"");
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() != BOOT_IMAGE_SIZE)
        throw usage("image \"" + path + "\" is " + std::to_string(image.size()) +
                    " bytes; a firmware image is exactly " + std::to_string(BOOT_IMAGE_SIZE) +
                    " bytes");
    for (char fill : {'\x00', '\xFF'}) {
        if (!force && std::all_of(image.begin(), image.end(), [fill](char c) { return c == fill; }))
            throw usage("image \"" + path + "\" holds only " + (fill ? "0xFF" : "0x00") +
                        " bytes, which is no firmware; --force writes it anyway");
    }
    return image;
}

struct ProgressSink {
    bool json;
    int shown = -1;
};

void draw(ProgressSink &sink, unsigned percent) {
    int filled = static_cast<int>(percent * BAR_WIDTH / 100);
    if (filled == sink.shown && percent != 100) return;
    sink.shown = filled;
    fprintf(out(), "\r[%s%s] %3u%%", std::string(static_cast<size_t>(filled), '#').c_str(),
            std::string(static_cast<size_t>(BAR_WIDTH - filled), '.').c_str(), percent);
    if (percent == 100) fputc('\n', out());
    fflush(out());
}

void on_progress(uint8_t percent, void *context) {
    auto *sink = static_cast<ProgressSink *>(context);
    if (sink->json) {
        fprintf(out(), "{\"progress\":{\"percent\":%u}}\n", percent);
        fflush(out());
        return;
    }
    draw(*sink, percent);
}

// " -d NAME" as the user would type it again, or nothing for the configured device.
std::string d_option(const Options &o) {
    return o.device.empty() ? "" : " -d '" + o.device + "'";
}

// A failed boot call: its result, what it means and what to do next, and the library's
// last-error text when it has one.
Failure boot_failed(const Api &api, const Options &o, const char *call, int32_t r) {
    const ResultText t = result_text("boot", r);
    std::string msg = std::string(call) + " failed (" + std::to_string(r) + "): " + t.meaning;
    char text[256] = {};
    if (r > 0 && api.GetLastError(text) == STATUS_NOERROR && text[0])
        msg += " (" + std::string(text) + ")";
    std::string next = t.next;
    const std::string d = d_option(o);
    for (const char *cmd : {"\"vkpt boot start\"", "\"vkpt flash\""}) {
        const size_t at = next.find(cmd);
        if (at != std::string::npos && !d.empty()) next.insert(at + 5, d);
    }
    Failure f(EXIT_CALL_FAILED, msg + "; next: " + next);
    f.call = call;
    f.status = r;
    f.text = text;
    return f;
}

int remove_entry(const char *path, const struct stat *, int, FTW *) {
    return remove(path);
}

// The configuration file of the private folder: the one device, and the user's log keys.
void write_private_config(const BootPlan &plan) {
    cJSON *root = cJSON_CreateObject();
    for (const char *key : {"log_level", "log_max_mb", "console"})
        if (cJSON *v = user_config_key(key)) cJSON_AddItemToObject(root, key, v);
    cJSON_AddNumberToObject(root, "current_device", 0);
    cJSON *dev = cJSON_CreateObject();
    cJSON_AddStringToObject(dev, "sn", plan.sn.c_str());
    cJSON_AddNumberToObject(dev, "current_interface", 0);
    cJSON *itf = cJSON_CreateObject();
    cJSON_AddStringToObject(itf, "type", "n");
    cJSON_AddStringToObject(itf, "ip", plan.address.c_str());
    cJSON_AddItemToArray(cJSON_AddArrayToObject(dev, "interface"), itf);
    cJSON_AddItemToArray(cJSON_AddArrayToObject(root, "devices"), dev);
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    if (!text) throw Failure(EXIT_CALL_FAILED, "out of memory");
    std::string s = text;
    cJSON_free(text);
    write_file(plan.config_folder + "/Morlint/j2534.json", s);
}

// Opens the device as an application VCI: true when it answered (and is closed again).
// A relay that reports its VCI in the boot loader latches it for the boot calls.
bool application_answers(const Api &api, const BootPlan &plan) {
    std::vector<char> name(plan.name.begin(), plan.name.end());
    name.push_back('\0');
    uint32_t id = 0;
    const int32_t st = api.Open(name.data(), &id);
    if (st == STATUS_NOERROR) {
        api.Close(id);
        return true;
    }
    if (plan.relay && st != ERR_OPEN_FAILED) check(api, "PassThruOpen", st);
    return false;
}

// Flash and about need the boot loader: a VCI that still runs its application is told at
// once, with the step that restarts it into its boot loader.
void need_boot_loader(Context &ctx, const BootPlan &plan) {
    if (!application_answers(ctx.api, plan)) return;
    throw Failure(EXIT_CALL_FAILED, plan.name +
                                        " runs its application, not its boot loader: \"vkpt" +
                                        d_option(ctx.opt) +
                                        " boot start\" restarts it into the boot loader; then "
                                        "run this again");
}

// The serial number from a version text "FW:1203;HW:00001A2B;SN:345".
bool serial_of_version(const char *text, uint32_t &serial) {
    const char *at = strstr(text, "SN:");
    if (!at) return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(at + 3, &end, 10);
    if (errno || end == at + 3 || v > 0xFFFFFFFFul) return false;
    serial = static_cast<uint32_t>(v);
    return true;
}

} // namespace

bool ask_serial(const Api &api, const std::string &name, uint32_t &serial, std::string &why) {
    try {
        Device dev(api, name);
        char fw[256] = {}, dll[256] = {}, apiv[256] = {};
        check(api, "PassThruReadVersion", api.ReadVersion(dev.id(), fw, dll, apiv));
        dev.close();
        if (serial_of_version(fw, serial)) return true;
        why = "its version answer \"" + std::string(fw) + "\" has no serial number";
    } catch (const Failure &f) {
        why = f.what();
    }
    return false;
}

void validate_boot(const Options &o) {
    if (o.command == "flash") {
        if (o.args.size() != 1) throw usage("flash needs one IMAGE file");
        read_image(o.args[0], o.force);
        return;
    }
    if (o.args.size() != 1 || (o.args[0] != "about" && o.args[0] != "start"))
        throw usage("boot needs about or start");
}

BootPlan plan_boot(const Options &o, const std::string &name) {
    BootPlan plan;
    plan.name = name;
    plan.relay = is_relay_name(name);
    if (plan.relay) return plan;
    plan.address = network_address(name);
    if (plan.address.empty())
        throw usage("the boot loader is reached over the network or a relay; " + name +
                    " is a serial or BLE device (give its network name with -d)");
    plan.sn = noted_serial(plan.address);
    const bool start = o.command == "boot" && o.args[0] == "start";
    if (!start && !serial_has_family(plan.sn))
        throw usage("the boot loader of " + name +
                    " is found by its serial number, and "
                    "j2534.json has " +
                    (plan.sn.empty() ? std::string("none") : "\"" + plan.sn + "\"") +
                    " for it: run \"vkpt" + d_option(o) +
                    " boot start\" (or \"vkpt use NAME\") while the VCI runs its application; "
                    "each asks the VCI and keeps its serial number");

    // The private folder, made before the library is loaded: it finds its folder then.
    const std::string logs = config_dir() + "/vklogs";
    mkdir(config_dir().substr(0, config_dir().rfind('/')).c_str(), 0755);
    mkdir(config_dir().c_str(), 0755);
    mkdir(logs.c_str(), 0755);
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vkpt-boot.XXXXXX";
    if (!mkdtemp(dir.data()))
        throw Failure(EXIT_CALL_FAILED, "cannot make a folder in " + dir + ": " + strerror(errno));
    plan.private_dir = dir;
#ifdef __APPLE__
    const std::string folder = dir + "/Library/Application Support";
    mkdir((dir + "/Library").c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    setenv("HOME", dir.c_str(), 1);
#else
    const std::string folder = dir;
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
#endif
    mkdir((folder + "/Morlint").c_str(), 0700);
    if (symlink(logs.c_str(), (folder + "/Morlint/vklogs").c_str()) != 0)
        throw Failure(EXIT_CALL_FAILED,
                      "cannot link the log folder: " + std::string(strerror(errno)));
    plan.config_folder = folder;
    write_private_config(plan);
    return plan;
}

void end_boot(const BootPlan &plan) {
    if (!plan.private_dir.empty())
        nftw(plan.private_dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

int run_flash(Context &ctx, const BootPlan &plan) {
    need(ctx.api.BootWriteFlash_, "BootWriteFlash");
    std::vector<char> image = read_image(ctx.opt.args[0], ctx.opt.force);
    need_boot_loader(ctx, plan);
    ProgressSink sink{ctx.opt.json};
    set_long_write(LONG_WRITE_FLASH);
    int32_t r = ctx.api.BootWriteFlash_(image.data(), on_progress, &sink);
    set_long_write(LONG_WRITE_NONE);
    if (r != 0) {
        if (!ctx.opt.json && sink.shown >= 0) fputc('\n', out());
        throw boot_failed(ctx.api, ctx.opt, "BootWriteFlash", r);
    }
    if (ctx.opt.json) {
        cJSON_AddStringToObject(ctx.result, "flash", "ok");
    } else {
        draw(sink, 100);
        fprintf(out(), "image written; the application starts\n");
    }
    return EXIT_OK;
}

int run_boot(Context &ctx, BootPlan &plan) {
    if (ctx.opt.args[0] == "start") {
        need(ctx.api.StartBoot_, "StartBoot");
        Device dev(ctx.api, plan.name);
        // The serial number, which flashing needs, while the application still answers.
        std::string sn;
        if (!plan.relay) {
            char fw[256] = {}, dll[256] = {}, apiv[256] = {};
            check(ctx.api, "PassThruReadVersion", ctx.api.ReadVersion(dev.id(), fw, dll, apiv));
            uint32_t serial = 0;
            if (!serial_of_version(fw, serial))
                throw Failure(EXIT_CALL_FAILED, "the VCI's version answer \"" + std::string(fw) +
                                                    "\" has no serial number");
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

} // namespace vkpt
