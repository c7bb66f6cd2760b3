// What the crash handler needs from the system: the addresses of an interrupted context, and
// the address ranges of the library, taken once at install so the handler asks the loader
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <signal.h>

// Program counter, and the return-address register where the processor keeps one (0 otherwise).
struct fault_addresses {
    uintptr_t pc;
    uintptr_t lr;
};

fault_addresses crash_context_addresses(const void *ucontext);

// The signal mask of the interrupted thread; false (mask untouched) without a context.
bool crash_context_mask(const void *ucontext, sigset_t *mask);

struct address_range {
    uintptr_t lo, hi; // [lo, hi)
};

// The mapped segments of the object that holds `self`, at most max of them, and its path (cut
// to path_size). Returns the count; 0 when the object is not found.
size_t crash_own_ranges(const void *self, address_range *out, size_t max, char *path,
                        size_t path_size);
