// Why a library call failed, beyond its status and last-error text: the last error line the
// library logged for the device (in its log file, or on the console before a log file was
// open) and, for a network device that did not open, what its address answers.
#pragma once

#include <string>

#include "passthru.h"

namespace vkpt {

struct Reason {
    std::string line;  // "E j0 open_lan 127.0.0.7 > Connect timeout (2s) or fail"; empty: none
    std::string file;  // the log file it is in; empty: the console
    std::string probe; // "127.0.0.7 port 53983: Connection refused"; empty: not probed
};

// `device` is the name that was opened (the configured one when -d was not given).
Reason failure_reason(const Failure &f, const std::string &device);

} // namespace vkpt
