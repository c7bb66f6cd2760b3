// A serial port the simulator answers on, named as the library opens it.
#pragma once

#include <string>

#include "vci_sim.h"

namespace testsupport {

// Makes a new port served by sim: a pseudo-terminal ("/dev/pts/N"), or under Wine a COM port
// linked to one ("COMN"). False when none can be made.
bool serve_serial_port(vcisim::Simulator &sim, std::string *port);

// The same for a port that hosts open and close in turn: it stays up between them (the
// simulator holds its other side open).
bool serve_lasting_serial_port(vcisim::Simulator &sim, std::string *port);

} // namespace testsupport
