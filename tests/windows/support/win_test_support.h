// Helpers of the Windows suite that the shared tests do not need.
#pragma once

#include <string>

namespace testsupport {

// Starts a program of the machine Wine runs on (a Linux path and its arguments, Windows
// quoting); Wine hands it to the system. False when it cannot be started.
bool spawn_linux_process(const std::string &command_line);

// The Linux path Wine maps a device name such as "COM7" to: $WINEPREFIX/dosdevices/com7.
std::string dosdevices_path(const std::string &device);

} // namespace testsupport
