// Flashing figures: BootWriteFlash against a raw client that sends the same prebuilt packets
// and waits for the same answers, over UDP, TCP and the relay.
#pragma once

#include <functional>
#include <string>

enum class FlashPath { UDP, TCP, RELAY };

const char *flash_path_name(FlashPath path);

struct FlashFigures {
    double lib_ms, raw_ms;
    double lib_calls, raw_calls; // system calls of the calling thread per packet, whole call
};

// Against `vci-sim`'s boot loader (or relay) on addr, or with `lean` against a lean loader
// with prebuilt answers (UDP and TCP). `configure(sn, ip)` writes the configuration's current
// device (with the log level wanted).
FlashFigures
measure_flash(const std::string &addr, FlashPath path, bool lean, int rounds,
              const std::function<void(const char *sn, const std::string &ip)> &configure);
