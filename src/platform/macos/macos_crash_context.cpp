#include "platform/posix/posix_crash_context.h"

#include <sys/ucontext.h>

fault_addresses crash_context_addresses(const void *ucontext) {
    const auto *uc = static_cast<const ucontext_t *>(ucontext);
    fault_addresses a{0, 0};
    if (!uc || !uc->uc_mcontext) return a;
#if defined(__x86_64__)
    a.pc = static_cast<uintptr_t>(uc->uc_mcontext->__ss.__rip);
#elif defined(__aarch64__) || defined(__arm64__)
    a.pc = static_cast<uintptr_t>(uc->uc_mcontext->__ss.__pc);
    a.lr = static_cast<uintptr_t>(uc->uc_mcontext->__ss.__lr);
#endif
    return a;
}
