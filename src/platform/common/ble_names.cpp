// The advertised names of VCIs.
#include "platform/ble.h"

bool is_velkaro_device_name(const char *name) {
    // At least two characters are needed: "C1" passes, while "C" and "C1a" fail.
    if (!name || !name[0] || !name[1]) return false;
    if (name[0] != 'C' && name[0] != 'N' && name[0] != 'S' && name[0] != 'X') return false;
    for (const char *p = name + 1; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}
