#include "platform/common/serial_shared.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

SerialPort g_serial;

const serial_config_t SERIAL_DEFAULT_CONFIG = {
    SERIAL_DEFAULT_BAUDRATE, true, SERIAL_DEFAULT_TIMEOUT_MS, SERIAL_DEFAULT_TIMEOUT_MS};

void SerialPort::opened(const char *path, size_t len) {
    memcpy(name, path, len);
    name[len] = '\0';
    state = SERIAL_STATE_OPEN;
}

void SerialPort::closed() {
    state = SERIAL_STATE_CLOSED;
    name[0] = '\0';
}

void serial_notes_t::add(char level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0) vsnprintf(&text[0], text.size(), fmt, again);
    va_end(again);
    text.resize(text.size() - 1);
    lines.push_back(note{level, std::move(text)});
}

int serial_get_state() {
    std::lock_guard<std::mutex> lock(g_serial.mutex);
    return g_serial.state;
}

bool serial_is_open() {
    std::lock_guard<std::mutex> lock(g_serial.mutex);
    return g_serial.is_open();
}

int serial_get_port_name(char *buffer, uint16_t size) {
    if (!buffer || size == 0) return SERIAL_ERR_ARG;
    std::lock_guard<std::mutex> lock(g_serial.mutex);
    snprintf(buffer, size, "%s", g_serial.name);
    return SERIAL_OK;
}
