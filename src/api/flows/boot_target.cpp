#include "api/flows/boot_target.h"

#include <cstdio>
#include <mutex>

#include "link/service/devhub.h"

namespace {

std::mutex g_boot_target_mutex;
boot_target_t g_boot_target = {};

} // namespace

void latch_boot_target(const char *host, const char *user_info, const char *pin, uint32_t sn,
                       uint8_t type) {
    std::lock_guard<std::mutex> lock(g_boot_target_mutex);
    boot_target_t &t = g_boot_target;
    t.valid = true;
    snprintf(t.host, sizeof t.host, "%s", host ? host : "");
    snprintf(t.user_info, sizeof t.user_info, "%s", user_info ? user_info : "");
    snprintf(t.pin, sizeof t.pin, "%s", pin ? pin : DEVHUB_DEFAULT_PIN);
    t.sn = sn;
    t.type = type;
}

void clear_boot_target() {
    std::lock_guard<std::mutex> lock(g_boot_target_mutex);
    g_boot_target.valid = false;
}

boot_target_t copy_boot_target() {
    std::lock_guard<std::mutex> lock(g_boot_target_mutex);
    return g_boot_target;
}
