// vkpt ota: the firmware update from an update file, with its progress.
#include <cstdio>
#include <fstream>
#include <string>

#include "commands.h"
#include "link/service/ota_format.h"
#include "results.h"

namespace vkpt {

namespace {

// Checks an update file's header and size before anything is sent, then passes its path to the
// library's OtaUpdate call, which reports progress through on_progress with a ProgressSink as
// context. In JSON mode each report becomes one progress line; in text mode the sink remembers the
// bar length last drawn, so the bar is redrawn only when it grows and once more at the end. The
// long-write mode is set just for the duration of the call. On success the handle is marked as
// closed by the library, and the result is reported.
constexpr int BAR_WIDTH = 40;

struct ProgressSink {
    bool json;
    // Bar length last drawn; -1 means nothing has been drawn yet, which run_ota checks before
    // ending a partial bar line on failure.
    int shown = -1;
};

void on_progress(uint32_t done, uint32_t total, void *context) {
    auto *sink = static_cast<ProgressSink *>(context);
    if (sink->json) {
        fprintf(out(), "{\"progress\":{\"done\":%u,\"total\":%u}}\n", done, total);
        fflush(out());
        return;
    }
    // The product is taken in 64 bits so large chunk counts cannot overflow. For example, 30 of
    // 120 chunks gives 30*40/120 = 10 '#' and 30 '.'. A total of zero shows a full bar.
    int filled = total ? static_cast<int>(uint64_t{done} * BAR_WIDTH / total) : BAR_WIDTH;
    // An unchanged bar is skipped, but the final report is always drawn so that the closing
    // newline is printed.
    if (filled == sink->shown && done != total) return;
    sink->shown = filled;
    fprintf(out(), "\r[%s%s] %u/%u chunks", std::string(static_cast<size_t>(filled), '#').c_str(),
            std::string(static_cast<size_t>(BAR_WIDTH - filled), '.').c_str(), done, total);
    if (done == total) fputc('\n', out());
    fflush(out());
}

void validate_ota(const Options &o) {
    if (o.args.size() != 1) throw usage("ota needs one update FILE");
    // The header and the size are all the check needs.
    std::ifstream in(o.args[0], std::ios::binary | std::ios::ate);
    if (!in) throw usage("cannot read \"" + o.args[0] + "\"");
    // The stream was opened at its end (ios::ate), so tellg gives the file size without reading
    // it.
    uint64_t size = static_cast<uint64_t>(in.tellg());
    uint8_t head[OTA_HEADER_SIZE] = {};
    in.seekg(0);
    in.read(reinterpret_cast<char *>(head), sizeof head);
    // gcount is passed, so a file shorter than OTA_HEADER_SIZE is judged on the bytes actually
    // read rather than on the zero-filled rest of head.
    const char *problem = ota_file_problem(head, static_cast<size_t>(in.gcount()), size);
    if (problem) throw usage("update file \"" + o.args[0] + "\": " + problem);
}

int run_ota(Context &ctx) {
    need(ctx.api.OtaUpdate_, "OtaUpdate");
    const std::string &path = ctx.opt.args[0];
    Device dev(ctx.api, ctx.opt.device);
    ProgressSink sink{ctx.opt.json};
    // The long-write mode covers only the OtaUpdate call and is reset straight after it returns.
    set_long_write(LONG_WRITE_OTA);
    int32_t r = ctx.api.OtaUpdate_(dev.id(), path.c_str(), on_progress, &sink);
    set_long_write(LONG_WRITE_NONE);
    if (r != 0) {
        // Ends the partly drawn bar line so the error starts on a line of its own.
        if (!ctx.opt.json && sink.shown >= 0) fputc('\n', out());
        const ResultText t = result_text("ota", r);
        Failure f(EXIT_CALL_FAILED, std::string("OtaUpdate failed (") + std::to_string(r) +
                                        "): " + t.meaning + "; next: " + t.next);
        f.call = "OtaUpdate";
        f.status = r;
        f.text = t.meaning;
        throw f;
    }
    // Reached only on success; the help text states that the device restarts and must be opened
    // again.
    dev.closed_by_library();
    if (ctx.opt.json) {
        cJSON_AddStringToObject(ctx.result, "ota", "ok");
        cJSON_AddStringToObject(ctx.result, "file", path.c_str());
    } else {
        fprintf(out(), "update sent; the device restarts\n");
    }
    return EXIT_OK;
}

} // namespace

const Command OTA_COMMAND = {
    "ota",
    "  ota FILE                            firmware update from an update file\n",
    "usage: vkpt [-d NAME] ota FILE\n"
    "Streams the update file to the device with a progress bar (--json: one progress\n"
    "object per chunk). The file's header is checked before anything is sent. The\n"
    "device restarts afterwards and must be opened again.\n",
    Needs::DEVICE,
    validate_ota,
    run_ota,
    nullptr};

} // namespace vkpt
