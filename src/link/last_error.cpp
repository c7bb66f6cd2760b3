// Last-error texts of a link and the names of status codes.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/j2534_names.h"
#include "link/j2534_com.h"
#include "link/last_error.h"
#include "link/wire.h"
#include "log/j2534_log.h"
#include "platform/sys_error.h"

namespace {

constexpr size_t VCI_TEXT_MAX = 124; // what a 128-byte answer holds after its header

} // namespace

const char *status_name(int32_t code) {
    return j2534_name(j2534_statuses, static_cast<uint32_t>(code));
}

// Always removes the last multi-byte character, even a whole one. Example: "ab\xC3\xA9" steps back
// over 0xA9 to the lead byte 0xC3, which is cut as well, leaving "ab". ASCII text is left as it
// is.
void trim_utf8_tail(char *text) {
    size_t n = strlen(text);
    size_t end = n;
    while (end > 0 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80)
        --end;
    // A lead byte before the continuation bytes, or a lone lead byte at the end.
    if (end > 0 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0xC0) --end;
    text[end] = 0;
}

void J2534_com::store_last_error(const char *text, bool log_it) {
    {
        // The lock covers only the copy; it is released before the log line is written.
        std::lock_guard<std::mutex> lock(last_error_mutex);
        snprintf(last_error, sizeof last_error, "%s", text);
    }
    if (log_it) log('E', "%s\n", text);
}

int32_t J2534_com::set_last_error(const char *fmt, ...) {
    char text[LAST_ERROR_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    store_last_error(text, true);
    // Always ERR_FAILED, so callers can return this call's result as their own status.
    return ERR_FAILED;
}

int32_t J2534_com::set_last_err(int32_t code) {
    // ERR_FAILED leaves last_error untouched, for example a text already fetched by
    // dev_get_last_error. A named code is stored quietly; an unknown code is stored and logged.
    if (code != ERR_FAILED) {
        if (const char *name = status_name(code)) {
            store_last_error(name, false);
        } else {
            char text[32];
            snprintf(text, sizeof text, "Unknown error: %i", code);
            store_last_error(text, true);
        }
    }
    // Codes from 0x500 up are returned as ERR_FAILED, though their name or "Unknown error" text
    // has still been stored.
    return code < 0x500 ? code : ERR_FAILED;
}

void J2534_com::dev_get_last_error() {
    uint8_t resp[128] = {};
    uint32_t resp_len = sizeof resp;
    uint32_t elapsed = 0;
    bool answered = false;
    int32_t status = exchange(J2534_CMD_GET_LAST_ERROR, nullptr, 0, resp, &resp_len, timeout_ms,
                              &elapsed, &answered);
    // The answer's own status word is not looked at: any text that came is taken.
    if (!answered || resp_len < 4) {
        log('E', "getlasterr > err:%i %ums\n", status, elapsed);
        return;
    }
    // Example: resp_len 20 leaves 16 received text bytes. A declared length of 30 is cut to 16,
    // and one of 200 would first be cut to 124.
    size_t len = get_u16le(resp + 2);
    size_t received = (resp_len < sizeof resp ? resp_len : sizeof resp) - 4;
    if (len > VCI_TEXT_MAX) len = VCI_TEXT_MAX;
    if (len > received) len = received;
    std::lock_guard<std::mutex> lock(last_error_mutex);
    memcpy(last_error, resp + 4, len);
    last_error[len] = 0;
}

void J2534_com::copy_last_error(char *buffer, size_t size) {
    if (!buffer || size == 0) return;
    std::lock_guard<std::mutex> lock(last_error_mutex);
    snprintf(buffer, size, "%s", last_error);
}

void J2534_com::get_last_error_str(char *buffer, unsigned size) {
    copy_last_error(buffer, size);
    // Only this copy, the one handed to callers, is trimmed; reason() keeps the whole text for log
    // lines.
    if (buffer && size) trim_utf8_tail(buffer);
}

ErrorText J2534_com::reason() {
    ErrorText t;
    copy_last_error(t.text, sizeof t.text);
    return t;
}
