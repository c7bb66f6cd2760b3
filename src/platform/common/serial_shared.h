// The OS-free part of a serial port: its lock, state and name. Each OS file defines
// serial_port with one of these in it and hands it out through serial_shared_of.
#pragma once

#include "platform/serial.h"

#include <cstddef>
#include <mutex>

struct SerialShared {
    std::mutex mutex; // guards everything below and the OS file's part of the port
    int state = SERIAL_STATE_CLOSED;
    char name[SERIAL_PORT_NAME_MAX + 1] = ""; // empty when closed
    serial_config_t config = {};              // of the open port

    // Open only with a descriptor or handle behind it.
    bool is_open() const { return state == SERIAL_STATE_OPEN; }
    // Open under path, whose len characters fit the name, with cfg.
    void opened(const char *path, size_t len, const serial_config_t &cfg);
    void closed();
};

// The shared part of a port (the OS file's).
SerialShared &serial_shared_of(serial_port *port);
