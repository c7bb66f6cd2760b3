// The names of J2534 values: status codes, protocols, ioctls and configuration parameters.
#pragma once

#include <cstddef>
#include <cstdint>

struct J2534Name {
    uint32_t value;
    const char *name;
};

struct J2534Names {
    const J2534Name *items;
    size_t count;
    const J2534Name *begin() const { return items; }
    const J2534Name *end() const { return items + count; }
};

extern const J2534Names j2534_statuses;  // "ERR_TIME_OUT" for 9
extern const J2534Names j2534_protocols; // "CAN" for 5
extern const J2534Names j2534_ioctls;    // "GET_CONFIG" for 1
extern const J2534Names j2534_params;    // "DATA_RATE" for 1

// The name of value in names; nullptr when it has none.
const char *j2534_name(J2534Names names, uint32_t value);
