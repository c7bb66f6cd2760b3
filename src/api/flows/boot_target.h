// The relay target a boot-loader flow reconnects to: latched when a relay reports its VCI in
// the boot loader.
#pragma once

#include <cstdint>

struct boot_target_t {
    bool valid;
    char host[256];
    char user_info[256];
    char pin[8];
    uint32_t sn;
    uint8_t type;
};

// Texts may be NULL: an empty host or user text, the default PIN.
void latch_boot_target(const char *host, const char *user_info, const char *pin, uint32_t sn,
                       uint8_t type);
void clear_boot_target();
boot_target_t copy_boot_target();
