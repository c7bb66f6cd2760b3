// vkpt ota and vkpt config: the firmware update with its progress, the configuration text.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands.h"
#include "link/service/ota_format.h"
#include "names.h"
#include "results.h"

namespace vkpt {

namespace {

constexpr size_t CONFIG_READ_SIZE = 8192; // more than one answer frame holds
// Width of the text progress bar in characters.
constexpr int BAR_WIDTH = 40;

// Returns the failure instead of throwing it, so callers write "throw usage(...)".
Failure usage(const std::string &msg) {
    return Failure(EXIT_USAGE, msg);
}

// The whole file, or a usage failure naming it.
std::string read_whole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw usage("cannot read \"" + path + "\"");
    // Reads in binary mode to the end, so bytes arrive unchanged, including any NUL that config
    // write later rejects.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A null export pointer becomes a library failure naming the missing export.
template <class F> void need(F fn, const char *name) {
    if (!fn) throw Failure(EXIT_LIBRARY, std::string("the library has no export ") + name);
}

struct ProgressSink {
    bool json;
    // The number of '#' last drawn. It stays -1 until the first bar is drawn, which run_ota uses
    // to tell whether a bar line needs ending.
    int shown = -1;
};

void on_progress(uint32_t done, uint32_t total, void *context) {
    auto *sink = static_cast<ProgressSink *>(context);
    if (sink->json) {
        // In JSON mode each callback prints one object line and flushes it, so a reader sees
        // progress as it happens.
        fprintf(out(), "{\"progress\":{\"done\":%u,\"total\":%u}}\n", done, total);
        fflush(out());
        return;
    }
    // The product is formed in 64 bits, so done times the width cannot overflow 32 bits. For
    // example, 30 of 120 chunks gives 30*40/120 = 10 '#'. A total of 0 draws a full bar.
    int filled = total ? static_cast<int>(uint64_t{done} * BAR_WIDTH / total) : BAR_WIDTH;
    // Redraws only when the bar grows or on the final callback. The final callback always redraws
    // and ends the line.
    if (filled == sink->shown && done != total) return;
    sink->shown = filled;
    fprintf(out(), "\r[%s%s] %u/%u chunks", std::string(static_cast<size_t>(filled), '#').c_str(),
            std::string(static_cast<size_t>(BAR_WIDTH - filled), '.').c_str(), done, total);
    if (done == total) fputc('\n', out());
    fflush(out());
}

} // namespace

void validate_service(const Options &o) {
    if (o.command == "ota") {
        if (o.args.size() != 1) throw usage("ota needs one update FILE");
        // The header and the size are all the check needs.
        std::ifstream in(o.args[0], std::ios::binary | std::ios::ate);
        if (!in) throw usage("cannot read \"" + o.args[0] + "\"");
        uint64_t size = static_cast<uint64_t>(in.tellg());
        uint8_t head[OTA_HEADER_SIZE] = {};
        in.seekg(0);
        in.read(reinterpret_cast<char *>(head), sizeof head);
        // gcount passes how many header bytes were actually read, so a file shorter than the
        // header is judged by ota_file_problem instead of reading zeros.
        const char *problem = ota_file_problem(head, static_cast<size_t>(in.gcount()), size);
        if (problem) throw usage("update file \"" + o.args[0] + "\": " + problem);
        return;
    }
    if (o.args.empty()) throw usage("config needs read, write FILE, reset or reboot");
    const std::string &a = o.args[0];
    // The count includes the action itself: "write FILE" needs 2 arguments, the others need 1.
    size_t want = a == "write" ? 2 : 1;
    if (a != "read" && a != "write" && a != "reset" && a != "reboot")
        throw usage("unknown config action \"" + a + "\"");
    if (o.args.size() != want)
        throw usage(a == "write" ? "config write needs one FILE"
                                 : "config " + a + " takes no FILE");
    // Reads the file now only so that an unreadable file fails as a usage error before any device
    // is opened.
    if (a == "write") read_whole(o.args[1]);
}

int run_ota(Context &ctx) {
    need(ctx.api.OtaUpdate_, "OtaUpdate");
    const std::string &path = ctx.opt.args[0];
    Device dev(ctx.api, ctx.opt.device);
    ProgressSink sink{ctx.opt.json};
    // Long-write mode covers only the update call and is reset before the result is examined.
    set_long_write(LONG_WRITE_OTA);
    int32_t r = ctx.api.OtaUpdate_(dev.id(), path.c_str(), on_progress, &sink);
    set_long_write(LONG_WRITE_NONE);
    if (r != 0) {
        // Ends a partly drawn bar line, so the failure message starts on its own line.
        if (!ctx.opt.json && sink.shown >= 0) fputc('\n', out());
        const ResultText t = result_text("ota", r);
        // For r = -504 this reads "OtaUpdate failed (-504): the VCI refused a chunk; next: ...".
        // The call, status and text fields carry the same result for structured output.
        Failure f(EXIT_CALL_FAILED, std::string("OtaUpdate failed (") + std::to_string(r) +
                                        "): " + t.meaning + "; next: " + t.next);
        f.call = "OtaUpdate";
        f.status = r;
        f.text = t.meaning;
        throw f;
    }
    // The device restarts after a successful update, so it is marked as closed by the library
    // instead of being closed here.
    dev.closed_by_library();
    if (ctx.opt.json) {
        cJSON_AddStringToObject(ctx.result, "ota", "ok");
        cJSON_AddStringToObject(ctx.result, "file", path.c_str());
    } else {
        fprintf(out(), "update sent; the device restarts\n");
    }
    return EXIT_OK;
}

int run_config(Context &ctx) {
    const Api &api = ctx.api;
    const std::string &action = ctx.opt.args[0];
    Device dev(api, ctx.opt.device);
    if (action == "read") {
        need(api.ConfigRead_, "ConfigRead");
        // vector value-initializes its chars to zero, so the buffer starts out NUL-filled.
        std::vector<char> buf(CONFIG_READ_SIZE);
        check(api, "ConfigRead",
              api.ConfigRead_(dev.id(), buf.data(), static_cast<uint32_t>(buf.size())));
        // The device is closed before the output is printed.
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
        // c_str would end the text at the first NUL, so such a file is refused instead of silently
        // sending only part of it.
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
    // Any action other than read and write takes this path, as reset or as reboot.
    bool reset = action == "reset";
    need(reset ? api.ConfigReset_ : api.ConfigReboot_, reset ? "ConfigReset" : "ConfigReboot");
    const char *call = reset ? "ConfigReset" : "ConfigReboot";
    check(api, call, reset ? api.ConfigReset_(dev.id()) : api.ConfigReboot_(dev.id()));
    // Both calls restart the device, so it is marked as closed by the library, as after an update.
    dev.closed_by_library();
    if (ctx.opt.json)
        cJSON_AddStringToObject(ctx.result, "config", reset ? "reset" : "rebooted");
    else
        fprintf(out(), "%s; the device restarts\n",
                reset ? "factory configuration restored" : "restart requested");
    return EXIT_OK;
}

} // namespace vkpt
