// Helpers of the Windows suite that the shared tests do not need.
#pragma once

#include <string>

namespace testsupport {

// Starts a program of the machine Wine runs on (a Linux path and its arguments, Windows
// quoting); Wine hands it to the system. False when it cannot be started.
bool spawn_linux_process(const std::string &command_line);

// The system message table's text for a number, as UTF-8 without its line end; read here,
// not through the library.
std::string system_message(unsigned number);

// The Linux path of a Windows path, as Wine maps it; empty when it has none.
std::string linux_path(const std::string &windows_path);

// The Linux path Wine maps a device name such as "COM7" to: $WINEPREFIX/dosdevices/com7.
std::string dosdevices_path(const std::string &device);

} // namespace testsupport
