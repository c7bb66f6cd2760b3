// The device names PassThruOpen takes: the direct form and the relay form.
#pragma once

#include <cstddef>
#include <cstdint>

struct devhub_params_t {
    char host[256];
    char user_info[256];
    char pin[8];
    uint8_t dev_type;
    uint32_t sn;
};

constexpr size_t DEVICE_ADDRESS_MAX = 79;

int32_t parse_devhub_string(const char *name, devhub_params_t *params);
// Direct form "<prefix>;<letter><address>": link type and address (80 characters).
int32_t parse_device_name(const char *name, uint8_t *type, char *address);
