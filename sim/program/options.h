// vci-sim's command line.
#pragma once

#include <cstdint>
#include <string>

#include "sim_boot.h"
#include "vci_sim.h"

namespace vcisim {

// What the program runs: a network VCI (which may switch to its boot loader and back), the
// same starting in its boot loader, a relay, a pseudo-terminal, or a control connection.
enum class Mode { VCI, BOOT, RELAY, PTY, CONTROL };

struct Options {
    Mode mode = Mode::VCI;
    std::string listen; // --listen, --from-config, or --control's address
    uint16_t port = VCI_TCP_PORT;
    bool port_given = false;
    bool pty = false;
    bool relay = false;
    bool boot = false; // with relay: the boot loader behind the relay
    bool verbose = false;
    RelayCert cert = RelayCert::TRUSTED;
    Fault select; // armed for every select of a relay
    DeviceState state;
    BootState boot_state;
    std::string vehicle, replay, image_dir, pcap;
};

// Returned by parse_options when the program should run.
constexpr int RUN = -1;

// Reads the command line into `o`: RUN, or the exit status after printing the help (0) or
// what is wrong (2).
int parse_options(int argc, char **argv, Options &o);

} // namespace vcisim
