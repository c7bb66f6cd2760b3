// vci-sim's start-up, one function a mode; each runs until SIGINT or SIGTERM and returns the
// exit status.
#pragma once

#include "program/options.h"

namespace vcisim {

// A network VCI on the address; a request to restart into the boot loader switches it to
// the boot loader and its start-application request back.
int run_vci(const Options &o);
// The same, starting in the boot loader.
int run_boot(const Options &o);
// A relay: TLS, then the select, then the simulated VCI (or its boot loader) behind it.
int run_relay(const Options &o);
// A new pseudo-terminal served as a serial port; its path is printed first.
int run_pty(const Options &o);

} // namespace vcisim
