// The library's calls, one per row of exports.h, on the 32-bit records of j2534vk.h: what
// every front end (the exports of j2534_dll.cpp, the unsigned-long ones of lp64/) calls. Each
// runs guarded: no exception leaves it, and the call's log lines are written when it returns.
// A front end that defines exports of another ABI defines J2534VK_NO_PROTOTYPES.
#pragma once

#include <cstdint>

#include <j2534vk/j2534vk.h>

// How many records of a caller's array a call reads at most: a front end translates no more.
#include "link/payload_limits.h"

#include "api/entry/exports.h"
#include "common/msg_records.h"

namespace entry {

// The types of the library's own ABI in the rows of exports.h.
struct abi32 {
    using u32 = uint32_t;
    using msg = pt_msg_t;
    using device = pt_device_t;
    using ota_cb = ota_progress_cb;
};

#define ENTRY_DECLARE(name, ordinal, lp64, params, args) int32_t name params;
J2534VK_EXPORTS(ENTRY_DECLARE, abi32)
#undef ENTRY_DECLARE

// PassThruWriteMsgs for records of another layout, read in place (common/msg_records.h).
int32_t WriteMsgRecords(uint32_t ChannelID, const MsgRecords &msgs, uint32_t *pNumMsgs,
                        uint32_t Timeout);

} // namespace entry
