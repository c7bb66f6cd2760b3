// The README's first flash, run as it is written there: its commands in order, against
// vci-sim programs started by its own lines, each output compared with the lines the README
// shows. The configured VCI must see nothing of the commands that name the other one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "program.h"
#include "test_support.h"

namespace {

using testsupport::Program;
using testsupport::Result;

struct Step {
    std::string command;
    std::vector<std::string> shown; // the lines the README shows after it
};

// The console block after "**A first flash**" in the README.
std::vector<Step> readme_walkthrough() {
    const std::string text = testsupport::read_file(std::string(J2534VK_SOURCE_DIR) + "/README.md");
    size_t at = text.find("**A first flash**");
    at = text.find("```console\n", at);
    if (at == std::string::npos) return {};
    at += 11;
    const size_t end = text.find("```", at);
    std::vector<Step> steps;
    for (const std::string &line : testsupport::split_lines(text.substr(at, end - at))) {
        if (line.rfind("$ ", 0) == 0)
            steps.push_back({line.substr(2), {}});
        else if (!steps.empty())
            steps.back().shown.push_back(line);
    }
    return steps;
}

// The words of a command line as the shell splits it (double quotes; a trailing '&').
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::string word;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) out.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) out.push_back(word);
    if (!out.empty() && out.back() == "&") out.pop_back();
    return out;
}

// `line` is `pattern`, where "..." in the pattern stands for any text.
bool matches(const std::string &pattern, const std::string &line) {
    std::vector<std::string> parts;
    size_t p = 0;
    for (size_t dots; (dots = pattern.find("...", p)) != std::string::npos; p = dots + 3)
        parts.push_back(pattern.substr(p, dots - p));
    parts.push_back(pattern.substr(p));
    if (parts.size() == 1) return pattern == line;
    if (line.compare(0, parts[0].size(), parts[0]) != 0) return false;
    size_t at = parts[0].size();
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
        at = line.find(parts[i], at);
        if (at == std::string::npos) return false;
        at += parts[i].size();
    }
    const std::string &last = parts.back();
    return line.size() >= at + last.size() &&
           line.compare(line.size() - last.size(), last.size(), last) == 0;
}

// What a terminal shows of the run: the device line, standard output, standard error; each
// line as its last carriage return leaves it.
std::vector<std::string> shown(const Result &r) {
    std::vector<std::string> lines;
    if (!r.device.empty()) lines.push_back("vkpt: device " + r.device);
    for (const std::string *text : {&r.out, &r.err})
        for (std::string line : testsupport::split_lines(*text))
            lines.push_back(
                line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1));
    return lines;
}

std::string replaced(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

size_t connections(const std::string &verbose_log) {
    size_t n = 0;
    for (const std::string &line : testsupport::split_lines(verbose_log))
        n += line.rfind("connect ", 0) == 0;
    return n;
}

TEST(BootWalkthrough, ReadmeFirstFlashOnANamedDeviceLeavesTheConfiguredOneAlone) {
    const std::vector<Step> steps = readme_walkthrough();
    ASSERT_GE(steps.size(), 8u) << "no walkthrough in the README";
    const std::string home = testsupport::config_home();
    ASSERT_EQ(chdir(home.c_str()), 0);
    const std::string configured = testsupport::unique_loopback();
    const std::string bench = testsupport::unique_loopback();
    auto local = [&](const std::string &text) {
        return replaced(replaced(replaced(text, "127.0.0.5", configured), "127.0.0.9", bench),
                        "~/.config", home);
    };

    std::vector<std::unique_ptr<Program>> sims;
    Program *configured_sim = nullptr;
    uint32_t image_version = 0;
    size_t configured_connections = 0;
    for (const Step &step : steps) {
        std::vector<std::string> args = words(local(step.command));
        ASSERT_FALSE(args.empty());
        const std::string program = args[0];
        args.erase(args.begin());
        if (program == "vci-sim") {
            const bool first = sims.empty();
            if (first) args.push_back("--verbose"); // its requests, one line each
            sims.push_back(std::make_unique<Program>(VCI_SIM_PATH, args));
            ASSERT_TRUE(sims.back()->wait_output("listening", 5000)) << step.command;
            if (first) configured_sim = sims.back().get();
            continue;
        }
        if (program == "head") { // any 458752 bytes; the simulator reports offset 0x1C
            std::mt19937 random(7);
            std::string image(458752, '\0');
            for (char &c : image)
                c = static_cast<char>(random());
            image_version = static_cast<uint8_t>(image[0x1C]) |
                            static_cast<uint8_t>(image[0x1D]) << 8 |
                            static_cast<uint8_t>(image[0x1E]) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(image[0x1F])) << 24;
            testsupport::write_file(home + "/firmware.img", image);
            continue;
        }
        ASSERT_EQ(program, "vkpt") << step.command;
        const bool named = std::find(args.begin(), args.end(), "-d") != args.end();
        // The configured VCI hears nothing from the commands that name the other one.
        if (named && configured_sim) {
            EXPECT_EQ(connections(configured_sim->output_after(100)), configured_connections)
                << step.command;
        }
        const auto started = std::chrono::steady_clock::now();
        Result r = Program(VKPT_PATH, args).finish(60000);
        // A missing boot loader is said within a few seconds, not after the boot calls'
        // time-outs.
        if (!step.shown.empty() &&
            step.shown.back().find("no boot loader answers") != std::string::npos) {
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
        }
        const std::vector<std::string> got = shown(r);
        printf("$ %s\n", step.command.c_str());
        for (const std::string &line : got)
            printf("%s\n", line.c_str());
        size_t i = 0;
        for (; i < step.shown.size(); ++i) {
            const std::string want = local(step.shown[i]);
            if (want == "...") break;
            ASSERT_LT(i, got.size()) << step.command << ": no line for " << want;
            EXPECT_TRUE(matches(want, got[i]))
                << step.command << "\n  README: " << want << "\n  output: " << got[i];
        }
        if (i == step.shown.size()) {
            EXPECT_EQ(got.size(), step.shown.size()) << step.command;
        }
        if (step.command.find(" info") != std::string::npos && named) {
            EXPECT_NE(r.out.find("FW:" + std::to_string(image_version) + ";"), std::string::npos)
                << r.out;
        }
        if (configured_sim && !named)
            configured_connections = connections(configured_sim->output_after(100));
        // As a technician waits for the VCI to restart into its application after a flash.
        if (r.out.find("image written") != std::string::npos) {
            EXPECT_TRUE(sims.back()->wait_output("application version", 5000));
        }
    }
    EXPECT_EQ(configured_connections, 2u); // use, and the last info

    // The configuration: still the first VCI, both serial numbers kept.
    const std::string file = home + "/Morlint/j2534.json";
    cJSON *root = cJSON_Parse(testsupport::read_file(file).c_str());
    ASSERT_NE(root, nullptr);
    const cJSON *devs = cJSON_GetObjectItem(root, "devices");
    const cJSON *current =
        cJSON_GetArrayItem(devs, cJSON_GetObjectItem(root, "current_device")->valueint);
    const cJSON *itf = cJSON_GetArrayItem(cJSON_GetObjectItem(current, "interface"), 0);
    EXPECT_STREQ(cJSON_GetObjectItem(itf, "ip")->valuestring, configured.c_str());
    EXPECT_STREQ(cJSON_GetObjectItem(current, "sn")->valuestring, "VK1001");
    EXPECT_EQ(cJSON_GetArraySize(devs), 3); // the library's default, then the two VCIs
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(devs, 2), "sn")->valuestring, "VK2002");
    cJSON_Delete(root);
}

} // namespace
