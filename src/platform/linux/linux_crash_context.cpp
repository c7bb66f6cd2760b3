/*
 * Reads the program counter and, on ARM, the link register out of a signal's ucontext, and finds
 * the loaded segments of the object that contains a given address. crash_own_ranges walks every
 * loaded object with dl_iterate_phdr and shares one OwnSearch with the callback. find_own first
 * checks whether any PT_LOAD segment of an object covers self. Only for that object does it record
 * the PT_LOAD ranges, each p_vaddr shifted by the load bias dlpi_addr, and copy its path.
 */
#include "platform/posix/posix_crash_context.h"

#include "common/copy_cut.h"

#include <link.h>
#include <ucontext.h>

fault_addresses crash_context_addresses(const void *ucontext) {
    const auto *uc = static_cast<const ucontext_t *>(ucontext);
    fault_addresses a{0, 0};
    // Without a context both addresses stay 0; on other processors they stay 0 as well.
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

bool crash_context_mask(const void *ucontext, sigset_t *mask) {
    if (!ucontext) return false;
    *mask = static_cast<const ucontext_t *>(ucontext)->uc_sigmask;
    return true;
}

namespace {

struct OwnSearch {
    uintptr_t self;
    address_range *out;
    size_t max, count;
    char *path;
    size_t path_size;
};

int find_own(struct dl_phdr_info *info, size_t, void *data) {
    auto *s = static_cast<OwnSearch *>(data);
    bool mine = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && s->self >= lo && s->self < lo + ph.p_memsz) mine = true;
    }
    // Returning 0 lets dl_iterate_phdr go on to the next object; the 1 below stops the walk once
    // the owner is recorded.
    if (!mine) return 0;
    // Segments beyond max are dropped without notice; count reports how many fit.
    for (int i = 0; i < info->dlpi_phnum && s->count < s->max; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        s->out[s->count++] = {lo, lo + ph.p_memsz};
    }
    copy_cut(s->path, s->path_size, info->dlpi_name ? info->dlpi_name : "");
    return 1;
}

} // namespace

size_t crash_own_ranges(const void *self, address_range *out, size_t max, char *path,
                        size_t path_size) {
    OwnSearch s{reinterpret_cast<uintptr_t>(self), out, max, 0, path, path_size};
    dl_iterate_phdr(find_own, &s);
    return s.count;
}
