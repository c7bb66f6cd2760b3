/*
 * Holds the OS-independent state of a serial port and the queries that read it under the port's
 * mutex. opened and closed change the state and name without locking, so their callers must
 * already hold the mutex.
 */
#include "platform/common/serial_shared.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

const serial_config_t SERIAL_DEFAULT_CONFIG = {
    SERIAL_DEFAULT_BAUDRATE, true, SERIAL_DEFAULT_TIMEOUT_MS, SERIAL_DEFAULT_TIMEOUT_MS};

void SerialShared::opened(const char *path, size_t len, const serial_config_t &cfg) {
    // The length is not checked here; the caller promises that len characters fit the name.
    memcpy(name, path, len);
    name[len] = '\0';
    config = cfg;
    state = SERIAL_STATE_OPEN;
}

void SerialShared::closed() {
    state = SERIAL_STATE_CLOSED;
    name[0] = '\0';
}

void serial_notes_t::add(char level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    // The first pass only measures, which uses up ap; the copy made above feeds the second pass.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    // The extra byte holds vsnprintf's terminator, which the resize below drops from the string.
    std::string text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0) vsnprintf(&text[0], text.size(), fmt, again);
    va_end(again);
    text.resize(text.size() - 1);
    lines.push_back(note{level, std::move(text)});
}

int serial_get_state(serial_port *port) {
    if (!port) return SERIAL_STATE_CLOSED;
    SerialShared &s = serial_shared_of(port);
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.state;
}

bool serial_is_open(serial_port *port) {
    if (!port) return false;
    SerialShared &s = serial_shared_of(port);
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.is_open();
}

int serial_get_port_name(serial_port *port, char *buffer, uint16_t size) {
    if (!buffer || size == 0) return SERIAL_ERR_ARG;
    // With no port, the name is empty and the call still succeeds.
    if (!port) {
        buffer[0] = '\0';
        return SERIAL_OK;
    }
    SerialShared &s = serial_shared_of(port);
    std::lock_guard<std::mutex> lock(s.mutex);
    snprintf(buffer, size, "%s", s.name);
    return SERIAL_OK;
}
