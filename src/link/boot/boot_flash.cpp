// Entering the boot loader and writing an application image through it.
#include <cstring>

#include "link/boot/boot_client.h"
#include "link/j2534_com.h"
#include "log/j2534_log.h"

namespace {

constexpr uint32_t START_PROG_WAIT_MS = 5000;
constexpr uint32_t BLOCK_WAIT_MS = 4000;

} // namespace

int32_t start_boot(J2534_com &link) {
    uint8_t resp[2];
    uint32_t resp_len = sizeof resp;
    uint32_t elapsed = 0;
    return link.send_command(J2534_CMD_START_BOOT, nullptr, 0, resp, &resp_len,
                             link.default_timeout(), &elapsed);
}

int32_t BootClient::write_flash(const uint8_t *image, boot_progress_cb progress, void *context) {
    uint32_t version = 0;
    int32_t result = about(&version);
    if (result < 0) return result;
    if (boot_read_header(rx).type != boot_type) return BOOT_ERR_TYPE;

    result = command(BOOT_CMD_START_PROG, 0, 0, START_PROG_WAIT_MS);
    if (result < 0) return result;

    uint32_t address = BOOT_FLASH_ADDRESS;
    for (uint32_t offset = 0; offset < BOOT_IMAGE_SIZE; offset += BOOT_DATA_MAX) {
        memcpy(tx + BOOT_HEADER_SIZE, image + offset, BOOT_DATA_MAX);
        result = command(BOOT_CMD_WRITE, address, BOOT_DATA_MAX, BLOCK_WAIT_MS);
        if (result < 0) return result;
        // The answer is this block's (matched on its address): it must say written.
        result = answer_status();
        if (result != 0) return result;
        address += BOOT_DATA_MAX;
        if (progress) {
            log_write_pending(); // the host may not come back
            progress(static_cast<uint8_t>(offset * 100 / BOOT_IMAGE_SIZE), context);
        }
    }
    // Only now, with every block acknowledged for its own address.
    return start_app();
}
