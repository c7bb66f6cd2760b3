// The addresses of an interrupted context that decide whether a fault is the library's.
#pragma once

#include <cstdint>

// Program counter, and the return-address register where the processor keeps one (0 otherwise).
struct fault_addresses {
    uintptr_t pc;
    uintptr_t lr;
};

fault_addresses crash_context_addresses(const void *ucontext);
