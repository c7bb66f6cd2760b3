// vkpt flash: a firmware image written through the boot loader, with its progress.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "boot.h"
#include "link/boot/boot_packet.h"

namespace vkpt {

namespace {

// Width of the progress bar in characters.
constexpr int BAR_WIDTH = 40;

// The image, read whole; a usage failure when it is a folder, cannot be read, has the wrong
// size, or (without --force) holds nothing but 0x00 or 0xFF bytes.
std::vector<char> read_image(const std::string &path, bool force) {
    struct stat st = {};
    // stat runs first so a folder gets its own message; if stat fails, the open below reports the
    // problem.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw usage("\"" + path + "\" is a folder; flash needs an image file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw usage("cannot read \"" + path + "\"");
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size must match exactly; a shorter or longer file is refused before anything is sent.
    if (image.size() != BOOT_IMAGE_SIZE)
        throw usage("image \"" + path + "\" is " + std::to_string(image.size()) +
                    " bytes; a firmware image is exactly " + std::to_string(BOOT_IMAGE_SIZE) +
                    " bytes");
    // Two passes, one per fill byte, e.g. an image of only 0xFF bytes without --force fails on the
    // second pass and names 0xFF.
    for (char fill : {'\x00', '\xFF'}) {
        if (!force && std::all_of(image.begin(), image.end(), [fill](char c) { return c == fill; }))
            throw usage("image \"" + path + "\" holds only " + (fill ? "0xFF" : "0x00") +
                        " bytes, which is no firmware; --force writes it anyway");
    }
    return image;
}

// Shared with the flash callback through its context pointer: json picks JSON lines, and shown
// holds the last number of filled cells, -1 until the bar is first drawn.
struct ProgressSink {
    bool json;
    int shown = -1;
};

void draw(ProgressSink &sink, unsigned percent) {
    // e.g. 37 percent fills 37*40/100 = 14 cells; a redraw is skipped while the cell count is
    // unchanged, except that 100 is always drawn and ends the line.
    int filled = static_cast<int>(percent * BAR_WIDTH / 100);
    if (filled == sink.shown && percent != 100) return;
    sink.shown = filled;
    // The carriage return redraws the bar over the same line.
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

void validate_flash(const Options &o) {
    if (o.args.size() != 1) throw usage("flash needs one IMAGE file");
    // Validation reads the whole image only to check it; run_flash reads it again.
    read_image(o.args[0], o.force);
}

int run_flash(Context &ctx) {
    const BootPlan &plan = *ctx.boot;
    need(ctx.api.BootWriteFlash_, "BootWriteFlash");
    // The image is checked before the device is tested for its boot loader, so a bad file fails
    // without touching the VCI.
    std::vector<char> image = read_image(ctx.opt.args[0], ctx.opt.force);
    need_boot_loader(ctx, plan);
    ProgressSink sink{ctx.opt.json};
    set_long_write(LONG_WRITE_FLASH);
    int32_t r = ctx.api.BootWriteFlash_(image.data(), on_progress, &sink);
    // Reset right after the call and before the result is examined, so the failure path also
    // leaves LONG_WRITE_NONE.
    set_long_write(LONG_WRITE_NONE);
    if (r != 0) {
        // A bar already drawn leaves the cursor mid-line, so the error starts on a fresh line.
        if (!ctx.opt.json && sink.shown >= 0) fputc('\n', out());
        throw boot_failed(ctx.api, ctx.opt, "BootWriteFlash", r);
    }
    if (ctx.opt.json) {
        cJSON_AddStringToObject(ctx.result, "flash", "ok");
    } else {
        // 100 always draws and ends the line, so the bar is complete even when the last callback
        // reported less.
        draw(sink, 100);
        fprintf(out(), "image written; the application starts\n");
    }
    return EXIT_OK;
}

} // namespace

const Command FLASH_COMMAND = {
    "flash",
    "  flash IMAGE                         write a firmware image through the boot loader\n",
    "usage: vkpt [-d NAME] flash [--force] IMAGE\n"
    "Writes the firmware image (exactly 458752 bytes) through the boot loader of the\n"
    "device (-d NAME, else the configured one), with a progress bar (--json: one\n"
    "progress object per block). The size is checked before anything is sent; an\n"
    "image of only 0x00 or only 0xFF bytes needs --force. The VCI must be in its boot\n"
    "loader (\"vkpt boot start\" puts it there; one that still runs its application\n"
    "is named at once), and j2534.json must know its serial number (\"vkpt use\" or\n"
    "\"vkpt boot start\" keep it). The application starts afterwards. A first Ctrl-C\n"
    "lets the flash finish; a second stops at once (exit 130) and leaves the VCI in\n"
    "its boot loader. \"vkpt help results\" explains every result.\n"
    "  --force  write an image of only 0x00 or only 0xFF bytes\n",
    Needs::BOOT,
    validate_flash,
    run_flash,
    nullptr};

} // namespace vkpt
