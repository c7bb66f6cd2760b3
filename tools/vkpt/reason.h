// Why a library call failed, beyond its status and last-error text: the error lines the
// library logged for it (in the device's log file, or on the console before a log file was
// open) and, for a network or relay device that did not open, what its address answers.
#pragma once

#include <string>
#include <vector>

#include "passthru.h"

namespace vkpt {

struct Reason {
    // "E j0 open_lan 127.0.0.7 > Connect timeout (2s) or fail": the call's last error line in
    // the device's log file, or every error line of a failed open, oldest first.
    std::vector<std::string> lines;
    std::string file;  // the log file of `lines`; empty: the console
    std::string probe; // "127.0.0.7 port 53983: Connection refused"; empty: not probed
};

// `device` is the name that was opened (the configured one when -d was not given).
Reason failure_reason(const Failure &f, const std::string &device);

} // namespace vkpt
