// Host registration: the JSON files that open Linux hosts scan to find pass-thru libraries,
// one per library (~/.passthru/, or /etc/passthru/ for every user).
#pragma once

#include <cjson/cJSON.h>
#include <string>

namespace vkpt {

struct RegisterOptions {
    std::string lib; // library path; empty: the installed (or build-tree) one
    bool lp64 = false;
    bool system = false;
    bool print = false; // write the entry to standard output instead of a file
    bool json = false;  // results only in `result`
};

// Writes (or replaces) the entry of one library; results for --json go into `result`.
int run_register(const RegisterOptions &o, cJSON *result);
// Removes this library's entries (both of them) and nothing else.
int run_unregister(const RegisterOptions &o, cJSON *result);

// Replaces the file `path` as a whole with `text`, so no reader sees half of it.
void write_file(const std::string &path, const std::string &text);

} // namespace vkpt
