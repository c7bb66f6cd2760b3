// The VCI's own configuration text, its factory reset and its restart.
#include <cstring>

#include "link/commands.h"
#include "link/j2534_com.h"
#include "link/service/device_config.h"

namespace {

// The wait for every command in this file.
constexpr uint32_t CONFIG_WAIT_MS = 5000;
// Answer buffer for write, reset and reboot; its bytes are received but never examined.
constexpr uint32_t STATUS_ANSWER_SIZE = 4;

} // namespace

// Any failed exchange is reported as ERR_DEVICE_NOT_CONNECTED, so a refusal by the device looks
// like a lost link. On success the text is always NUL-terminated.
int32_t config_read(J2534_com &link, char *buffer, uint32_t size) {
    if (!buffer || size == 0) return link.set_last_error("config_read: invalid buffer");
    link.log('I', "CONFIG_READ: reading config...\n");
    // len goes in as the buffer size and comes back as the received length.
    uint32_t len = size, elapsed = 0;
    int32_t status =
        link.service_exchange(J2534_CMD_CONFIG_READ, nullptr, 0,
                              reinterpret_cast<uint8_t *>(buffer), &len, CONFIG_WAIT_MS, &elapsed);
    if (status != STATUS_NOERROR) {
        link.log('E', "CONFIG_READ: no response\n");
        return ERR_DEVICE_NOT_CONNECTED;
    }
    // Example: with size 100, a 40-byte answer gets its NUL at 40, while an answer of 100 or more
    // bytes is cut at 99 so the last byte is the terminator.
    buffer[len < size ? len : size - 1] = 0;
    link.log('I', "CONFIG_READ: %u bytes (time=%u ms)\n", len, elapsed);
    return STATUS_NOERROR;
}

// Sends the text without its NUL as the payload.
int32_t config_write(J2534_com &link, const char *text) {
    if (!text) return link.set_last_error("config_write: null json");
    size_t length = strlen(text);
    link.log('I', "CONFIG_WRITE: writing %u bytes...\n", static_cast<unsigned>(length));
    // A text beyond 32 bits still fails in the frame layer, never wraps to a short one.
    uint32_t req_len = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
    uint8_t resp[STATUS_ANSWER_SIZE] = {};
    uint32_t len = sizeof resp, elapsed = 0;
    int32_t status =
        link.send_command(J2534_CMD_CONFIG_WRITE, reinterpret_cast<const uint8_t *>(text), req_len,
                          resp, &len, CONFIG_WAIT_MS, &elapsed);
    // A lost link is returned without storing a last error; any other failure stores one with the
    // status in hex.
    if (status == ERR_DEVICE_NOT_CONNECTED) return status;
    if (status != STATUS_NOERROR) {
        link.log('E', "CONFIG_WRITE: device error %d\n", status);
        return link.set_last_error("0x%X - config write failed", static_cast<unsigned>(status));
    }
    link.log('I', "CONFIG_WRITE: ok (time=%u ms)\n", elapsed);
    return STATUS_NOERROR;
}

namespace {

// config_reset and reboot: one command whose lost link counts as success.
int32_t restart_command(J2534_com &link, uint8_t cmd, const char *name, const char *failed_text) {
    // held lives until the function returns, covering both the link_up check and the command.
    auto held = link.hold();
    // Only a link lost after the command left counts as the restart.
    if (!link.link_up()) {
        link.log('E', "%s: device not connected\n", name);
        return ERR_DEVICE_NOT_CONNECTED;
    }
    uint8_t resp[STATUS_ANSWER_SIZE] = {};
    uint32_t len = sizeof resp, elapsed = 0;
    int32_t status = link.send_command(cmd, nullptr, 0, resp, &len, CONFIG_WAIT_MS, &elapsed);
    // Example: a link that was up before the send and drops during the wait returns success, while
    // a link already down was refused above.
    if (status == ERR_DEVICE_NOT_CONNECTED) {
        link.log('I', "%s: device disconnected (rebooting) - treating as success\n", name);
        return STATUS_NOERROR;
    }
    if (status != STATUS_NOERROR) {
        link.log('E', "%s: device error %d\n", name, status);
        return link.set_last_error("0x%X - %s", static_cast<unsigned>(status), failed_text);
    }
    link.log('I', "%s: ok (time=%u ms)\n", name, elapsed);
    return STATUS_NOERROR;
}

} // namespace

// Factory-resets the VCI; a link lost after the command left counts as success.
int32_t config_reset(J2534_com &link) {
    link.log('I', "CONFIG_RESET: factory reset...\n");
    return restart_command(link, J2534_CMD_CONFIG_RESET, "CONFIG_RESET",
                           "config factory reset failed");
}

// Restarts the VCI, with the same rule for a lost link.
int32_t reboot(J2534_com &link) {
    link.log('I', "REBOOT: rebooting device...\n");
    return restart_command(link, J2534_CMD_REBOOT, "REBOOT", "reboot failed");
}
