// The exported functions: each is its call of entry.h. j2534vk.h declares them first, so a row
// of exports.h that disagrees with the public header does not compile.
#include <j2534vk/j2534vk.h>

#include "api/entry/entry.h"

#define PLAIN_EXPORT(name, ordinal, lp64, params, args)                                            \
    int32_t name params {                                                                          \
        return entry::name args;                                                                   \
    }

extern "C" {
J2534VK_EXPORTS(PLAIN_EXPORT, entry::abi32)
} // extern "C"
