// An absolute point in time on the tick counter by which a wait ends.
#pragma once

#include <cstdint>

#include "platform/tick.h"

struct Deadline {
    uint32_t start; // tick of the moment it was set
    uint32_t span;  // milliseconds from start

    static Deadline in(uint32_t ms) { return Deadline{GetTickCount(), ms}; }
    // Milliseconds left, 0 once it has passed; correct across one wrap of the counter.
    uint32_t left() const {
        uint32_t spent = GetTickDiff(start, GetTickCount());
        return spent < span ? span - spent : 0;
    }
    bool passed() const { return left() == 0; }
    // Milliseconds since it was set.
    uint32_t spent() const { return GetTickDiff(start, GetTickCount()); }
};
