// Entering the boot loader and writing an application image through it.
#include <cstring>

#include "link/boot_packet.h"
#include "link/j2534_com.h"

namespace {

constexpr uint32_t START_PROG_WAIT_MS = 5000;
constexpr uint32_t BLOCK_WAIT_MS = 4000;

} // namespace

int32_t J2534_com::start_boot() {
    uint8_t resp[2];
    uint32_t resp_len = sizeof resp;
    uint32_t elapsed = 0;
    return send_command(J2534_CMD_START_BOOT, nullptr, 0, resp, &resp_len, timeout_ms, &elapsed);
}

// Checks the loader with an ABOUT exchange and its header type, then starts programming. The image
// is written in 1,024-byte blocks: 0x70000 bytes make 448 blocks, from 0x8000 to 0x77C00.
int32_t J2534_com::boot_write_flash(const uint8_t *image, boot_progress_cb progress,
                                    void *context) {
    uint32_t version = 0;
    int32_t result = boot_about(&version);
    if (result < 0) return result;
    if (boot_read_header(boot_rx).type != boot_dev_type) return BOOT_ERR_TYPE;

    boot_request(BOOT_CMD_START_PROG, 0, 0);
    result = boot_send_reciv(START_PROG_WAIT_MS);
    if (result < 0) return result;

    uint32_t address = BOOT_FLASH_ADDRESS;
    for (uint32_t offset = 0; offset < BOOT_IMAGE_SIZE; offset += BOOT_DATA_MAX) {
        memcpy(boot_tx + BOOT_HEADER_SIZE, image + offset, BOOT_DATA_MAX);
        boot_request(BOOT_CMD_WRITE, address, BOOT_DATA_MAX);
        result = boot_send_reciv(BLOCK_WAIT_MS);
        if (result < 0) return result;
        boot_header_t answer = boot_read_header(boot_rx);
        // A non-zero status fails the write unless block_skipped accepts it for the block just
        // sent.
        if (answer.status != 0 && !block_skipped(boot_read_header(boot_tx), answer))
            return boot_status_result(answer.status);
        address += BOOT_DATA_MAX;
        // The percentage is taken before the block counts, so the last block reports 447 * 100 /
        // 448 = 99, never 100.
        if (progress) progress(static_cast<uint8_t>(offset * 100 / BOOT_IMAGE_SIZE), context);
    }
    // The application starts only after every block has been answered.
    return boot_start_app();
}
