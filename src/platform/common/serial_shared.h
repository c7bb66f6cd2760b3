// The OS-free part of the serial layer: the port's state and name, kept for the OS files.
#pragma once

#include "platform/serial.h"

#include <cstddef>
#include <mutex>

struct SerialPort {
    std::mutex mutex; // guards everything below and the OS file's descriptor or handle
    int state = SERIAL_STATE_CLOSED;
    char name[SERIAL_PORT_NAME_MAX + 1] = ""; // empty when closed

    // Open only with a descriptor or handle behind it.
    bool is_open() const { return state == SERIAL_STATE_OPEN; }
    // Open under path, whose len characters fit the name.
    void opened(const char *path, size_t len);
    void closed();
};

// The process's port.
extern SerialPort g_serial;
