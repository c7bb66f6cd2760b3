// vci-sim: runs the simulated VCI on a TCP address or a pseudo-terminal until SIGINT or SIGTERM.
#include "control/sim_control_server.h"
#include "program/modes.h"
#include "program/options.h"

int main(int argc, char **argv) {
    using namespace vcisim;
    Options o;
    if (int status = parse_options(argc, argv, o); status != RUN) return status;
    switch (o.mode) {
    case Mode::CONTROL:
        return run_control(o.listen, CONTROL_PORT);
    case Mode::BOOT:
        return run_boot(o);
    case Mode::RELAY:
        return run_relay(o);
    case Mode::PTY:
        return run_pty(o);
    case Mode::VCI:
        break;
    }
    return run_vci(o);
}
