// A pseudo-terminal the simulator serves as a serial port.
#pragma once

#include <string>

namespace vcisim {

// A new pseudo-terminal in raw mode: its master descriptor, or -1. `path` gets the slave's
// path and `slave` an open descriptor of it, so the master does not hang up while no host
// has the port open.
int open_pty(std::string &path, int &slave);

} // namespace vcisim
