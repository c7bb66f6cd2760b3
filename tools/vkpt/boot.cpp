// vkpt flash and vkpt boot: the boot loader's image write with its progress, about, start.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "commands.h"
#include "link/boot/boot_packet.h"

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

Failure call_failed(const char *call, int32_t r) {
    Failure f(EXIT_CALL_FAILED, std::string(call) + " failed (" + std::to_string(r) + ")");
    f.call = call;
    f.status = r;
    return f;
}

} // namespace

void validate_boot(const Options &o) {
    if (o.command == "flash") {
        if (o.args.size() != 1) throw usage("flash needs one IMAGE file");
        read_image(o.args[0], o.force);
        return;
    }
    if (o.args.size() != 1 || (o.args[0] != "about" && o.args[0] != "start"))
        throw usage("boot needs about or start");
}

int run_flash(Context &ctx) {
    need(ctx.api.BootWriteFlash_, "BootWriteFlash");
    std::vector<char> image = read_image(ctx.opt.args[0], ctx.opt.force);
    ProgressSink sink{ctx.opt.json};
    set_long_write(LONG_WRITE_FLASH);
    int32_t r = ctx.api.BootWriteFlash_(image.data(), on_progress, &sink);
    set_long_write(LONG_WRITE_NONE);
    if (r != 0) {
        if (!ctx.opt.json && sink.shown >= 0) fputc('\n', out());
        throw call_failed("BootWriteFlash", r);
    }
    if (ctx.opt.json) {
        cJSON_AddStringToObject(ctx.result, "flash", "ok");
    } else {
        draw(sink, 100);
        fprintf(out(), "image written; the application starts\n");
    }
    return EXIT_OK;
}

int run_boot(Context &ctx) {
    if (ctx.opt.args[0] == "start") {
        need(ctx.api.StartBoot_, "StartBoot");
        Device dev(ctx.api, ctx.opt.device);
        check(ctx.api, "StartBoot", ctx.api.StartBoot_(dev.id()));
        dev.close();
        if (ctx.opt.json)
            cJSON_AddStringToObject(ctx.result, "boot", "started");
        else
            fprintf(out(), "the device restarts into its boot loader\n");
        return EXIT_OK;
    }
    need(ctx.api.BootAbout_, "BootAbout");
    uint32_t version = 0, sn = 0;
    int32_t r = ctx.api.BootAbout_(&version, &sn);
    if (r != 0) throw call_failed("BootAbout", r);
    if (ctx.opt.json) {
        cJSON_AddNumberToObject(ctx.result, "boot_version", version);
        cJSON_AddNumberToObject(ctx.result, "serial", sn);
    } else {
        fprintf(out(), "boot loader version 0x%08X, serial number %u\n", version, sn);
    }
    return EXIT_OK;
}

} // namespace vkpt
