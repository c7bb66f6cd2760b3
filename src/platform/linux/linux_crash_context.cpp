#include "platform/posix/posix_crash_context.h"

#include <ucontext.h>

fault_addresses crash_context_addresses(const void *ucontext) {
    const auto *uc = static_cast<const ucontext_t *>(ucontext);
    fault_addresses a{0, 0};
    if (!uc) return a;
#if defined(__x86_64__)
    a.pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    a.pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    a.pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
    a.lr = static_cast<uintptr_t>(uc->uc_mcontext.regs[30]);
#elif defined(__arm__)
    a.pc = static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
    a.lr = static_cast<uintptr_t>(uc->uc_mcontext.arm_lr);
#endif
    return a;
}
